// Asks one Yes/No question through the platform's dialogs from a background
// thread, as the update does, and prints the answer: "yes", "no" or
// "unavailable". With --stop-after MS a stop is requested after MS
// milliseconds, which must take the box down.
//
//   ulmaren_message_box_probe.exe TITLE [--stop-after MS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <thread>

#include "platform/dialogs.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--stop-after") == 0)) {
    std::fprintf(stderr, "usage: %s TITLE [--stop-after MS]\n", argv[0]);
    return 2;
  }
  using ulmaren::platform::DialogAnswer;
  std::stop_source stop;
  DialogAnswer answer = DialogAnswer::kUnavailable;
  std::thread asking([&] {
    answer = ulmaren::platform::make_native_dialogs()->ask_yes_no(
        argv[1], "Ulmaren 1.0.4 is now available -- you have 1.0.3.\n\nWould you like to install it now?",
        stop.get_token());
  });
  if (argc == 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    stop.request_stop();
  }
  asking.join();
  std::puts(answer == DialogAnswer::kYes ? "yes" : answer == DialogAnswer::kNo ? "no" : "unavailable");
  return 0;
}
