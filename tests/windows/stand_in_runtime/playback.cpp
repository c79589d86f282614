#include "playback.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>

#include "key_injection.hpp"
#include "objects.hpp"
#include "web_view.hpp"

namespace stand_in {
namespace {

// Waits for a call give up after this long, so that a host that never makes
// it still ends the scenario.
constexpr int kWaitLimitMs = 60000;
constexpr int kWaitPollMs = 20;

Json load_scenario() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"ULMAREN_STAND_IN_SCENARIO", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return Json::object();
  std::ifstream file(path);
  Json loaded = Json::parse(file, nullptr, /*allow_exceptions=*/false);
  if (!loaded.is_object()) {
    record({{"error", "the scenario is not a JSON object"}});
    return Json::object();
  }
  return loaded;
}

std::map<UINT_PTR, std::function<void()>>& pending() {
  static auto* timers = new std::map<UINT_PTR, std::function<void()>>;
  return *timers;
}

constexpr UINT kRunPosted = WM_APP + 1;

LRESULT CALLBACK mailbox_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != kRunPosted) return ::DefWindowProcW(window, message, wparam, lparam);
  std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
  (*work)();
  return 0;
}

// A message-only window, made on the first call, which is on the host's
// thread; null if it cannot be made (timers then do). Making it is not
// counted as the stand-in's own time: it might do some of the work of the
// host's first window for it.
HWND mailbox_window() {
  static HWND window = [] {
    WNDCLASSW type{};
    type.lpfnWndProc = &mailbox_procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = L"UlmarenStandInMailbox";
    ::RegisterClassW(&type);
    return ::CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, type.hInstance,
                             nullptr);
  }();
  return window;
}

void CALLBACK fire(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  auto found = pending().find(timer);
  if (found == pending().end()) return;
  auto work = std::move(found->second);
  pending().erase(found);
  work();
}

Json rect_json(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// The class brush's colour, or the system colour index it names.
Json brush_of(HWND window) {
  const auto brush = static_cast<LONG_PTR>(::GetClassLongPtrW(window, GCLP_HBRBACKGROUND));
  if (brush == 0) return nullptr;
  if (brush <= COLOR_MENUBAR + 1) return {{"system_colour", brush - 1}};
  LOGBRUSH described{};
  if (::GetObjectW(reinterpret_cast<HBRUSH>(brush), sizeof described, &described) == 0) return nullptr;
  return {{"rgb", {GetRValue(described.lbColor), GetGValue(described.lbColor), GetBValue(described.lbColor)}}};
}

void probe(const Json& step) {
  HWND window = host_window();
  RECT outer{}, client{};
  ::GetWindowRect(window, &outer);
  ::GetClientRect(window, &client);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  record({{"probe", step.value("name", "")},
          {"window", rect_json(outer)},
          {"client", rect_json(client)},
          {"minimised", ::IsIconic(window) != FALSE},
          {"maximised", ::IsZoomed(window) != FALSE},
          {"framed", (::GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION) == WS_CAPTION},
          {"monitor", rect_json(monitor.rcMonitor)},
          {"work_area", rect_json(monitor.rcWork)},
          {"dpi", ::GetDpiForWindow(window)},
          {"focus_in_web_view", controller().child() != nullptr && ::GetFocus() == controller().child()},
          {"bounds", rect_json(controller().bounds())},
          {"brush", brush_of(window)},
          {"held", held_objects()}});
}

void window_action(const Json& step) {
  HWND window = host_window();
  const std::string action = step.value("action", "");
  if (action == "minimise") {
    ::ShowWindow(window, SW_MINIMIZE);
  } else if (action == "maximise") {
    ::ShowWindow(window, SW_MAXIMIZE);
  } else if (action == "restore") {
    ::ShowWindow(window, SW_RESTORE);
  } else if (action == "dpi_changed") {
    // What Windows sends when the window meets a monitor of another scale:
    // the new DPI and the rectangle it suggests for the window.
    const UINT dpi = step.value("dpi", 144);
    RECT suggested{};
    ::GetWindowRect(window, &suggested);
    suggested.right = suggested.left + MulDiv(suggested.right - suggested.left, static_cast<int>(dpi), 96);
    suggested.bottom = suggested.top + MulDiv(suggested.bottom - suggested.top, static_cast<int>(dpi), 96);
    ::SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
  } else if (action == "move") {
    ::SetWindowPos(window, nullptr, step.value("x", 0), step.value("y", 0), 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  } else if (action == "resize") {
    ::SetWindowPos(window, nullptr, 0, 0, step.value("width", 0), step.value("height", 0),
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  } else if (action == "focus_frame") {
    // What the system does as the window is activated again: the focus goes
    // to the frame, which hands it on.
    ::SetFocus(window);
  }
  record({{"window_action", action}});
}

Json message_of(const Json& step) {
  if (step.contains("text_of_length")) return std::string(step["text_of_length"].get<std::size_t>(), 'a');
  if (step.contains("text")) return step["text"];
  return step.value("json", Json());
}

void run_step(const Json& step);

// Steps run from inside the host's window procedure as the window is
// destroyed: before the host itself sees WM_DESTROY, and after it has.
WNDPROC g_host_procedure = nullptr;
Json g_during_close;
Json g_after_close;

LRESULT CALLBACK closing_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY && g_during_close.is_array()) {
    const Json during = std::move(g_during_close);
    g_during_close = nullptr;
    record({{"closing", true}});
    for (const auto& step : during) run_step(step);
  }
  const LRESULT result = ::CallWindowProcW(g_host_procedure, window, message, wparam, lparam);
  if (message == WM_DESTROY && g_after_close.is_array()) {
    const Json after = std::move(g_after_close);
    g_after_close = nullptr;
    record({{"closed", true}});
    for (const auto& step : after) run_step(step);
  }
  return result;
}

void close_window(const Json& step) {
  HWND window = host_window();
  if (step.contains("during") || step.contains("after")) {
    g_during_close = step.value("during", Json::array());
    g_after_close = step.value("after", Json::array());
    g_host_procedure = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&closing_procedure)));
  }
  // What the close button does.
  ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  record({{"window_action", "close"}});
}

void run_step(const Json& step) {
  const std::string what = step.value("do", "");
  WebView& view = web_view();
  if (what == "request") {
    view.request(step.value("uri", ""),
                 static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(step.value("context", 16)),
                 step.value("past_filters", false));
  } else if (what == "navigate") {
    view.navigate(step.value("uri", ""), true, step.value("redirect_to", ""), step.value("becomes", ""));
  } else if (what == "message") {
    view.message(step.value("source", ""), message_of(step), step.value("top_level", true));
    // In the same turn of the host's loop: before any reply can be delivered.
    for (const auto& then : step.value("then", Json::array())) run_step(then);
  } else if (what == "permission") {
    view.permission(step.value("uri", ""), static_cast<COREWEBVIEW2_PERMISSION_KIND>(step.value("kind", 1)),
                    step.value("user_initiated", true));
  } else if (what == "new_window") {
    view.new_window(step.value("uri", ""));
  } else if (what == "download") {
    view.download(step.value("uri", ""));
  } else if (what == "process_failed") {
    view.process_failed(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(step.value("kind", 0)));
  } else if (what == "full_screen") {
    view.full_screen(step.value("on", true));
  } else if (what == "window") {
    window_action(step);
  } else if (what == "probe") {
    probe(step);
  } else if (what == "close") {
    close_window(step);
  } else if (what == "inject") {
    inject_holding_the_loop(step, [&step] {
      for (const auto& then : step.value("then", Json::array())) run_step(then);
    });
  } else if (what != "wait") {
    record({{"error", "unknown step"}, {"step", step}});
  }
}

std::size_t g_next_step = 0;

void play_next();

bool file_exists(const std::string& path) {
  return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void wait_then_next(const Json& step, int waited) {
  const bool done = step.contains("file") ? file_exists(step.value("file", ""))
                                          : recorded_calls(step.value("call", "")) >= step.value("count", 1);
  if (done) {
    play_next();
  } else if (waited >= kWaitLimitMs) {
    record({{"error", "waited in vain"}, {"step", step}});
    play_next();
  } else {
    later(kWaitPollMs, [step, waited] { wait_then_next(step, waited + kWaitPollMs); });
  }
}

void play_next() {
  const Json& steps = scenario().contains("steps") ? scenario()["steps"] : Json::array();
  if (g_next_step >= steps.size()) {
    record({{"steps_done", true}});
    return;
  }
  const Json step = steps[g_next_step++];
  later(step.value("delay_ms", 0), [step] {
    if (step.value("do", "") == "wait") {
      wait_then_next(step, 0);
      return;
    }
    if (step.value("do", "") == "inject" && !step.contains("then")) {
      inject(step, play_next);
      return;
    }
    run_step(step);
    play_next();
  });
}

}  // namespace

const Json& scenario() {
  static const Json* loaded = [] {
    const OwnTime own;
    return new Json(load_scenario());
  }();
  return *loaded;
}

// A scripted value, or a list of them: one per time it is asked for, the
// last for every time after.
const Json& nth(const Json& scripted, std::map<std::string, int>& asked, const std::string& name) {
  if (!scripted.is_array() || scripted.empty()) return scripted;
  const int index = asked[name]++;
  return scripted[std::min<std::size_t>(index, scripted.size() - 1)];
}

HRESULT call(const std::string& name, Json details) {
  static std::map<std::string, int> asked;
  details["call"] = name;
  HRESULT result = S_OK;
  if (const auto& returns = scenario().value("returns", Json::object()); returns.contains(name)) {
    result = hresult_from(nth(returns[name], asked, name));
    details["scripted"] = hresult_text(result);
  }
  record(std::move(details));
  return result;
}

HRESULT unsupported(const std::string& name) {
  record({{"call", name}, {"unsupported", true}});
  return E_NOTIMPL;
}

std::optional<HRESULT> scripted_completion(const std::string& operation) {
  static std::map<std::string, int> asked;
  const Json completes = scenario().value("completes", Json::object());
  if (!completes.contains(operation)) return S_OK;
  const Json& completion = nth(completes[operation], asked, operation);
  if (completion == "never") return std::nullopt;
  return hresult_from(completion);
}

int scripted_delay(const std::string& operation) {
  return scenario().value("delays", Json::object()).value(operation, 0);
}

void later(int ms, std::function<void()> work) {
  // Without a delay, a message to a window of the stand-in's own on the
  // host's thread: it runs as soon as the host's loop looks, where a timer
  // would wait for the system's shortest timer interval (10 ms), a cost of
  // this stand-in and not of a runtime.
  if (ms <= 0) {
    if (HWND mailbox = mailbox_window(); mailbox != nullptr) {
      auto* posted = new std::function<void()>(std::move(work));
      if (::PostMessageW(mailbox, kRunPosted, 0, reinterpret_cast<LPARAM>(posted))) return;
      work = std::move(*posted);
      delete posted;
    }
  }
  // A thread timer: it fires from the message loop of the thread that set
  // it, which is the host's.
  const UINT_PTR timer = ::SetTimer(nullptr, 0, static_cast<UINT>(ms < 0 ? 0 : ms), &fire);
  if (timer == 0) {
    record({{"error", "SetTimer failed"}});
    return;
  }
  pending()[timer] = std::move(work);
}

void play_steps() { play_next(); }

}  // namespace stand_in
