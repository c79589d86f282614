// A stand-in for the WebView2 runtime, for tests only: it never ships in the
// zip or an installer. It exports the loader functions the host resolves and
// implements, from the SDK's WebView2.h, the interfaces the host uses, so the
// real, unchanged ulmaren.exe runs under Wine against a runtime the test
// controls. It tests our wiring against our reading of the header, not the
// real runtime.
//
// How a test uses it:
//   - copy ulmaren.exe and this DLL (ulmaren_stand_in_webview2.dll) into one
//     folder, the DLL under the name WebView2Loader.dll;
//   - ULMAREN_STAND_IN_SCENARIO: the scenario, a JSON file (Windows path, e.g.
//     Z:\tmp\x\scenario.json); none means a runtime that starts and loads the
//     page without trouble;
//   - ULMAREN_STAND_IN_RECORD: the record, JSON lines appended (Windows path);
//   - run the program under Wine with an X server (xdotool and xwininfo see
//     its window), then read the record.
//
// The scenario, every key optional:
//   "version": "130.0.0.0" | null     what GetAvailableCoreWebView2BrowserVersionString
//                                     finds; null: no runtime installed
//   "returns": {"ICoreWebView2::Navigate": "0x80004005", ...}
//                                     what a call returns at once; the names
//                                     are the record's "call" values
//   "completes": {"CreateCoreWebView2EnvironmentWithOptions" | "CreateCoreWebView2Controller"
//                 | "AddScriptToExecuteOnDocumentCreated": "0x8007000E" | "never"}
//                                     how an asynchronous operation completes
//   "delays": {operation or "Navigate": milliseconds}
//                                     a list gives one value per call, the last
//                                     for every call after ("returns" too)
//   "browser_exit": {"after_ms": 1500, "times": 2} | "never"
//                                     when the browser process ends once the
//                                     controller has closed (default at once,
//                                     once) and how often BrowserProcessExited
//                                     is raised; until then a file in the
//                                     data folder says it is held, and a
//                                     later program that finds it so records
//                                     an error
//   "injector": "Z:\\...\\ulmaren_key_injector.exe"
//                                     the program the "inject" steps start
//   "first_navigation": {"success": false, "status": 10}
//                                     how the first navigation completes
//                                     (a COREWEBVIEW2_WEB_ERROR_STATUS)
//   "steps": [...]                    played in order once the first
//                                     navigation has completed successfully,
//                                     each after its "delay_ms":
//     {"do": "request", "uri", "context": COREWEBVIEW2_WEB_RESOURCE_CONTEXT, "past_filters": bool}
//          a request of the page; raised only when a filter the host added
//          matches, unless past_filters
//     {"do": "navigate", "uri", "redirect_to", "becomes": "download" | "failure"}
//          a navigation the page starts; redirected, NavigationStarting
//          is raised again for the target; one that becomes a download or
//          fails never commits (no ContentLoading)
//     {"do": "message", "source", "text" | "json" | "text_of_length", "top_level"}
//          "then": [steps]             the page's postMessage (with "top_level"
//                                      false, a subframe's), and steps run at
//                                      once after it, before any reply
//     {"do": "permission", "uri", "kind": COREWEBVIEW2_PERMISSION_KIND, "user_initiated"}
//     {"do": "new_window", "uri"}, {"do": "download", "uri"}
//     {"do": "process_failed", "kind": COREWEBVIEW2_PROCESS_FAILED_KIND}
//     {"do": "full_screen", "on": bool}
//     {"do": "window", "action": "minimise" | "maximise" | "restore" | "move" | "dpi_changed",
//          "x", "y", "dpi"}            dpi_changed: WM_DPICHANGED to "dpi" (144)
//     {"do": "probe", "name"}          records the window's state
//     {"do": "wait", "call", "count"}  until the host has made that call so often
//     {"do": "wait", "file"}           until the file (a Windows path) exists
//     {"do": "inject", "keys": [the injector's arguments]}
//          keys typed by another program: the next step waits for its end
//          while the host's loop runs
//     {"do": "inject", "keys", "then": [steps]}
//          the same, with the host's loop held (only what the system sends
//          its thread, such as its keyboard hook's calls, is taken) until
//          the host's key watch has a press waiting; then the steps of
//          "then" run, before the press is handled
//     {"do": "close", "during": [steps], "after": [steps]}
//          the close button; the steps of "during" run as the window is
//          destroyed, before the host sees WM_DESTROY, those of "after" once
//          it has handled it
//
// The record: one JSON object per line, each with "t" (ms since the DLL was
// loaded), "wall" (ms since 1970), "own_us" (the stand-in's own time so far:
// its record, its scenario, the responses it makes; for a request, both
// taken as it is raised), "pid" (the process's id: the programs a program
// starts inherit the record's variable) and, once the host gave its window,
// "shown" and "foreground". Kinds of line:
//   {"process": pid, "program": path, "args": [...]}
//        first of each process: its executable and its arguments as
//        CommandLineToArgvW splits its command line
//   {"call": "Controller::put_Bounds", ...details, "scripted": "0x..."}
//        a call of the host ("unsupported": true when not implemented here)
//   {"raise": "WebResourceRequested", ...}  an event raised, with what the host
//        decided (a response with its status, reason, headers and body in
//        base64, and "handler_us", the host's time in its handler without the
//        stand-in's own; a cancel; a permission state; "window_opened")
//   {"injected": [...], "down_us": [...], "status"}
//        the injector's end: the time of each press it made (microseconds
//        since 1970; a reply's "wall_us" is on the same clock); with "then",
//        "press_was_queued" too, after a {"press_queued": true} line; with
//        --focused-window, "focused_program": what the injector's own
//        window, which had the focus, received
//   {"not_raised": event}            an event not raised: the controller is closed
//   {"probe": name, "window", "client", "bounds", "dpi", "focus_in_web_view", "held", ...}
//   {"error": ...}                   the host broke a rule of the header
//   {"end": true, "held": [...]}     at unload: the objects whose references
//                                    the host still holds
//
// Readings chosen where the header leaves behaviour open:
//   - Completion handlers and events run later, from the host's message loop
//     (a message to a message-only window of the stand-in's, or a thread
//     timer when the scenario asks for a delay), never inside the call that
//     starts them.
//   - A handler the host adds is held until removed or until the controller
//     is closed; after Close no event is raised and most calls fail with
//     ERROR_INVALID_STATE.
//   - A response's content is read once the handler has returned, from the
//     stream's current position; deferrals are not offered.
//   - The filter's "*" matches any run of characters, "?" one, otherwise the
//     URI must match exactly (case included).
//   - A new-window request neither handled nor given a web view opens a
//     window of the runtime's own; a download not cancelled is saved.
//   - Messages of subframes never reach ICoreWebView2's WebMessageReceived
//     (they go to the frame's own event); a message's "source" may still
//     name any origin.
//   - Cancelling a navigation completes it with IsSuccess false and
//     OPERATION_CANCELED.
//   - References: an object handed out starts with none of the host's; the
//     stand-in's own uses are not counted, and objects are never freed, so a
//     host that releases too often is recorded instead of crashing.

#include <windows.h>

#include <WebView2.h>

#include "objects.hpp"
#include "playback.hpp"
#include "record.hpp"

using namespace stand_in;

namespace {

void create_environment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  const auto completion = scripted_completion("CreateCoreWebView2EnvironmentWithOptions");
  if (!completion) return;  // never answers
  handler->AddRef();
  later(scripted_delay("CreateCoreWebView2EnvironmentWithOptions"), [handler, result = *completion] {
    Environment* made = SUCCEEDED(result) ? &environment() : nullptr;
    if (made != nullptr) made->AddRef();
    record({{"raise", "CreateCoreWebView2EnvironmentCompleted"}, {"result", hresult_text(result)}});
    handler->Invoke(result, made);
    if (made != nullptr) made->Release();
    handler->Release();
  });
}

}  // namespace

extern "C" {

HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
  if (const HRESULT scripted = call("GetAvailableCoreWebView2BrowserVersionString",
                                    {{"browser_folder", browser_folder != nullptr ? utf8(browser_folder) : ""}});
      scripted != S_OK) {
    return scripted;
  }
  if (version == nullptr) return E_POINTER;
  const Json& found = scenario().contains("version") ? scenario()["version"] : Json("130.0.2849.80");
  if (!found.is_string()) {
    *version = nullptr;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  *version = co_string(found.get<std::string>());
  return S_OK;
}

HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (const HRESULT scripted = call("CreateCoreWebView2EnvironmentWithOptions",
                                    {{"browser_folder", browser_folder != nullptr ? utf8(browser_folder) : ""},
                                     {"data_folder", data_folder != nullptr ? utf8(data_folder) : ""},
                                     {"options", options != nullptr}});
      scripted != S_OK) {
    return scripted;
  }
  if (handler == nullptr) return E_POINTER;
  if (data_folder != nullptr) environment().start_browser_process(data_folder);
  create_environment(handler);
  return S_OK;
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) record({{"end", true}, {"held", held_objects()}});
  return TRUE;
}
