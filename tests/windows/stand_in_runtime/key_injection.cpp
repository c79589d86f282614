#include "key_injection.hpp"

#include <memory>
#include <string>
#include <utility>

#include "playback.hpp"

namespace stand_in {
namespace {

// A benchmark's run types for a while.
constexpr int kLimitMs = 120000;
constexpr int kPollMs = 10;
// The message-only window the host's key watch posts its presses to.
constexpr wchar_t kKeyWatchWindowClass[] = L"UlmarenKeyWatchMailbox";

struct Injector {
  HANDLE process = nullptr;
  HANDLE output = nullptr;  // the read end of its standard output
  Json keys;
  std::string printed;
  ~Injector() {
    if (process != nullptr) ::CloseHandle(process);
    if (output != nullptr) ::CloseHandle(output);
  }
};

std::wstring quoted(const std::string& argument) { return L"\"" + wide(argument) + L"\""; }

std::unique_ptr<Injector> start(const Json& step) {
  auto injector = std::make_unique<Injector>();
  injector->keys = step.value("keys", Json::array());
  std::wstring command = quoted(scenario().value("injector", ""));
  for (const auto& key : injector->keys)
    command += L" " + quoted(key.is_string() ? key.get<std::string>() : key.dump());
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&injector->output, &write_end, &inheritable, 0)) {
    record({{"error", "cannot make the injector's pipe"}});
    return nullptr;
  }
  ::SetHandleInformation(injector->output, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  const BOOL made = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                     CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started);
  ::CloseHandle(write_end);
  if (!made) {
    record({{"error", "cannot start the injector"}, {"keys", injector->keys}});
    return nullptr;
  }
  ::CloseHandle(started.hThread);
  injector->process = started.hProcess;
  return injector;
}

// Takes what it has printed so far, so that a long run never fills the pipe
// and waits on it.
void drain(Injector& injector) {
  char buffer[4096];
  DWORD waiting = 0;
  DWORD read = 0;
  while (::PeekNamedPipe(injector.output, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0 &&
         ::ReadFile(injector.output, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    injector.printed.append(buffer, read);
  }
}

// Its lines, once it has ended: one {"down_us"} per press.
void finish(Injector& injector, Json line) {
  drain(injector);
  const std::string& text = injector.printed;
  Json downs = Json::array();
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const Json parsed = Json::parse(text.substr(at, end - at), nullptr, false);
    if (parsed.is_object() && parsed.contains("down_us")) downs.push_back(parsed["down_us"]);
    if (parsed.is_object() && parsed.contains("focused")) line["focused_program"] = parsed;
  }
  DWORD status = 1;
  ::GetExitCodeProcess(injector.process, &status);
  line["injected"] = injector.keys;
  line["down_us"] = downs;
  line["status"] = status;
  if (status != 0) line["error"] = "the injector failed";
  record(std::move(line));
}

void poll(std::shared_ptr<Injector> injector, std::function<void()> done, int waited) {
  drain(*injector);
  if (::WaitForSingleObject(injector->process, 0) == WAIT_TIMEOUT && waited < kLimitMs) {
    later(kPollMs,
          [injector, done = std::move(done), waited] { poll(injector, done, waited + kPollMs); });
    return;
  }
  if (waited >= kLimitMs) ::TerminateProcess(injector->process, 1);
  finish(*injector, Json::object());
  done();
}

bool press_waiting() {
  HWND mailbox = ::FindWindowExW(HWND_MESSAGE, nullptr, kKeyWatchWindowClass, nullptr);
  MSG message;
  return mailbox != nullptr && ::PeekMessageW(&message, mailbox, 0, 0, PM_NOREMOVE);
}

}  // namespace

void inject(const Json& step, std::function<void()> done) {
  std::shared_ptr<Injector> injector = start(step);
  if (!injector) {
    done();
    return;
  }
  poll(std::move(injector), std::move(done), 0);
}

void inject_holding_the_loop(const Json& step, const std::function<void()>& press_queued) {
  const auto injector = start(step);
  if (!injector) return;
  bool queued = false;
  for (const DWORD until = ::GetTickCount() + kLimitMs;
       static_cast<LONG>(until - ::GetTickCount()) > 0;) {
    const DWORD woke = ::MsgWaitForMultipleObjects(1, &injector->process, FALSE, kPollMs,
                                                   QS_SENDMESSAGE | QS_POSTMESSAGE);
    drain(*injector);
    // Takes the sent messages only: the hook runs, the posted press stays.
    MSG message;
    ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    if (!queued && press_waiting()) {
      queued = true;
      record({{"press_queued", true}});
      press_queued();
    }
    if (woke == WAIT_OBJECT_0) break;
  }
  if (::WaitForSingleObject(injector->process, 0) == WAIT_TIMEOUT)
    ::TerminateProcess(injector->process, 1);
  finish(*injector, {{"press_was_queued", queued}});
}

}  // namespace stand_in
