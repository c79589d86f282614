#include "record.hpp"

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace stand_in {
namespace {

struct Registry {
  std::mutex mutex;
  // Stays invalid when no record is asked for or the file cannot be opened; lines are then
  // dropped, but calls are still counted.
  HANDLE file = INVALID_HANDLE_VALUE;
  bool opened = false;
  std::map<std::string, int> calls;
  struct Object {
    std::string type;
    long references = 0;
  };
  // An object's id is its index here, so entries must never be erased or reordered.
  std::vector<Object> objects;
};

Registry& registry() {
  static Registry* instance = new Registry;  // outlives every static destructor
  return *instance;
}

HWND g_window = nullptr;
const auto g_loaded = std::chrono::steady_clock::now();
// Nesting is counted per thread, while the ticks of all threads go into one atomic sum.
thread_local int t_own_depth = 0;
std::atomic<long long> g_own_ticks{0};

long long counter_frequency() {
  static const long long frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<long long>(f.QuadPart);
  }();
  return frequency;
}

// The process the stand-in is loaded in, as the record's first line of it:
// the processes a program starts inherit the record's variable, so one record
// may hold the lines of several, which "pid" tells apart.
std::string process_line() {
  Json args = Json::array();
  int count = 0;
  if (wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    // Starts at 1 because argv[0] is the program, which has its own field.
    for (int i = 1; i < count; ++i) args.push_back(utf8(argv[i]));
    ::LocalFree(argv);
  }
  wchar_t program[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  Json line = {{"process", ::GetCurrentProcessId()},
               {"program", length > 0 && length < MAX_PATH ? utf8(program) : std::string()},
               {"args", args}};
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Opened on the first line; the variable names the file in Windows form.
HANDLE record_file(Registry& r) {
  if (!r.opened) {
    // Set before the attempt, so a failed open is not tried again on each line.
    r.opened = true;
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableW(L"ULMAREN_STAND_IN_RECORD", path, MAX_PATH);
    // 0 means the variable is unset or empty; MAX_PATH or more means the path did not fit.
    if (length > 0 && length < MAX_PATH) {
      // Append access puts each write at the end of the file, so processes sharing a record do not
      // overwrite each other; OPEN_ALWAYS keeps the lines already there.
      r.file = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (r.file != INVALID_HANDLE_VALUE) {
      // Written directly: the caller, record(), already holds the mutex.
      const std::string text = process_line();
      DWORD written = 0;
      ::WriteFile(r.file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
  }
  return r.file;
}

}  // namespace

long long wall_us() {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<long long>(ticks / 10ULL) - 11644473600000000LL;
}

long long wall_ms() { return wall_us() / 1000; }

OwnTime::OwnTime() {
  if (t_own_depth++ == 0) ::QueryPerformanceCounter(&started_);
}

OwnTime::~OwnTime() {
  // With two nested scopes the depth goes 1, 2, 1, 0; only the last step adds time.
  if (--t_own_depth != 0) return;
  LARGE_INTEGER ended;
  ::QueryPerformanceCounter(&ended);
  g_own_ticks += ended.QuadPart - started_.QuadPart;
}

// Multiplies first to keep precision: 25 ticks at 10 MHz give 2, where dividing first would give
// 0.
long long own_time_us() { return g_own_ticks.load() * 1000000 / counter_frequency(); }

void record(Json line) {
  // Its time is added on return, so it shows in later lines' "own_us", not in this one's.
  const OwnTime own;
  line["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_loaded)
                  .count();
  if (!line.contains("wall")) line["wall"] = wall_ms();
  if (!line.contains("own_us")) line["own_us"] = own_time_us();
  line["pid"] = ::GetCurrentProcessId();
  if (HWND window = g_window; window != nullptr && ::IsWindow(window)) {
    line["shown"] = ::IsWindowVisible(window) != FALSE;
    line["foreground"] = ::GetForegroundWindow() == window;
  }
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Counted before the file is checked, so waits work without a record.
  if (line.contains("call")) ++r.calls[line["call"].get<std::string>()];
  HANDLE file = record_file(r);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int recorded_calls(const std::string& call) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.calls.find(call);
  return found == r.calls.end() ? 0 : found->second;
}

void set_host_window(HWND window) { g_window = window; }
HWND host_window() { return g_window; }

int register_object(const char* type) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.objects.push_back({type, 0});
  return static_cast<int>(r.objects.size() - 1);
}

ULONG add_reference(int id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return static_cast<ULONG>(++r.objects[id].references);
}

ULONG release_reference(int id) {
  Registry& r = registry();
  long left = 0;
  // Copied under the lock, because record() below needs the mutex free.
  std::string type;
  {
    std::lock_guard lock(r.mutex);
    left = --r.objects[id].references;
    type = r.objects[id].type;
  }
  // A release at 0 leaves -1 stored but returns 0; held_objects() then lists the object with -1.
  if (left < 0) record({{"error", "released more often than referenced"}, {"object", id}, {"type", type}});
  return static_cast<ULONG>(left < 0 ? 0 : left);
}

Json held_objects() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  Json held = Json::array();
  for (std::size_t id = 0; id < r.objects.size(); ++id) {
    if (r.objects[id].references != 0) {
      held.push_back({{"object", id}, {"type", r.objects[id].type}, {"references", r.objects[id].references}});
    }
  }
  return held;
}

std::wstring wide(const std::string& text) {
  // MultiByteToWideChar fails for a length of 0.
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

wchar_t* co_string(const std::string& text) {
  const std::wstring value = wide(text);
  auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc((value.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return nullptr;
  std::copy(value.begin(), value.end(), copy);
  copy[value.size()] = L'\0';
  return copy;
}

std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

HRESULT hresult_from(const Json& value) {
  if (value.is_number()) return static_cast<HRESULT>(value.get<long long>());
  // Base 0 accepts the "0x" prefix; unsigned, because 0x80004005 exceeds a signed 32-bit long.
  if (value.is_string()) return static_cast<HRESULT>(std::stoul(value.get<std::string>(), nullptr, 0));
  return S_OK;
}

}  // namespace stand_in
