#pragma once

// What the stand-in writes down and hands out: the record file, the objects
// it has given the host with their reference counts, and text helpers.

#include <windows.h>

#include <string>

#include <nlohmann/json.hpp>

#include "utf8_text.hpp"

namespace stand_in {

using Json = nlohmann::json;

// Appends one line to the record. Every line gets "t" (milliseconds since the
// stand-in was loaded), "wall" (milliseconds since 1970, for timing against
// the process's start), "own_us" (the stand-in's own time so far; a line
// that already has these two keeps them) and, once the host has given its window, that
// window's state: "shown" (visible), "foreground".
void record(Json line);

long long wall_ms();
// The same clock in microseconds, for timing against another program's.
long long wall_us();

// The stand-in's own time: what it spends writing its record, reading its
// scenario and making the objects the host asks for, which a real runtime
// spends differently. The benchmark keeps it out of the host's figures.
// Scopes may nest; only the outermost one counts.
class OwnTime {
 public:
  OwnTime();
  ~OwnTime();
  OwnTime(const OwnTime&) = delete;
  OwnTime& operator=(const OwnTime&) = delete;

 private:
  LARGE_INTEGER started_{};
};
long long own_time_us();

// How many lines the record holds whose "call" is `call`.
int recorded_calls(const std::string& call);

void set_host_window(HWND window);
HWND host_window();

// Registers an object handed to the host; its references start at 0.
int register_object(const char* type);
ULONG add_reference(int id);
ULONG release_reference(int id);
// The objects whose references the host still holds, for the record.
Json held_objects();

using ulmaren::windows_test::utf8;
std::wstring wide(const std::string& text);
// A copy the host frees with CoTaskMemFree.
wchar_t* co_string(const std::string& text);
std::string hresult_text(HRESULT result);
// "0x80004005" or a number; absent means S_OK.
HRESULT hresult_from(const Json& value);

}  // namespace stand_in
