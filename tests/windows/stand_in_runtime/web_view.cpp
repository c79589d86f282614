/*
 * Plays the page and the browser towards the host. The scenario's steps and the tasks queued by
 * Navigate and Reload end in the methods that raise events. These check that the controller is
 * still open, hand an argument object to the handlers, read back what the host decided and write
 * it to the record. Because that line is written after the handlers have returned, calls the host
 * makes inside a handler come before it in the record. The methods the host calls mostly record
 * themselves first and may return a scripted result instead of doing their work. The filters, the
 * current source and the navigation count link the two sides.
 */
#include "web_view.hpp"

#include "event_args.hpp"
#include "objects.hpp"
#include "playback.hpp"

namespace stand_in {
namespace {

// Encodes a response's raw bytes so that they fit in a JSON line. Each three bytes form a 24-bit
// number that is cut into four 6-bit digits, and padding fills the last group. The bytes go
// through unsigned char because a negative char would spread its sign bits over the neighbouring
// digits.
std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, padding included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i < bytes.size()) {
    // One or two bytes are left over here. "Ma" becomes "TWE=", with three digits and one "="; "M"
    // alone becomes "TQ==", with two digits and two "=".
    const bool two = i + 1 < bytes.size();
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += two ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The filter's wildcards as the header describes them: "*" any run of
// characters, "?" one; compared exactly otherwise. Without recursion, since a
// URI may be 100 KB long.
bool matches(const wchar_t* pattern, const wchar_t* text) {
  // The place of the latest "*" and the text position where its run ends for now. Going back to
  // the latest star is enough, since an earlier one could gain nothing by taking more characters.
  const wchar_t* star = nullptr;
  const wchar_t* resume = nullptr;
  while (*text != L'\0') {
    // Tested before the plain comparison, so that a "*" occurring in the text itself does not use
    // up the pattern's star as an ordinary character. The star first stands for an empty run.
    if (*pattern == L'*') {
      star = pattern++;
      resume = text;
    } else if (*pattern == L'?' || *pattern == *text) {
      ++pattern;
      ++text;
    } else if (star != nullptr) {
      // Lets the star take one more character and tries the rest of the pattern again. With "a*bc"
      // against "abbc", "c" fails against the second "b"; resume moves from index 1 to 2, and "bc"
      // then matches the end.
      pattern = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == L'*') ++pattern;
  // The text is used up, so what is left of the pattern may only be stars, which stand for empty
  // runs.
  return *pattern == L'\0';
}

// A 100 KB URI is kept out of the record; its length says which one it was.
void note_uri(Json& line, const std::string& uri) {
  // The limit counts the bytes of the UTF-8 text, and so does the recorded length.
  if (uri.size() <= 2048) {
    line["uri"] = uri;
  } else {
    line["uri_length"] = uri.size();
  }
}

template <typename Args>
Args* held(Args* args) {
  args->AddRef();
  return args;
}

}  // namespace

// Asked right before an event is raised, since a handler or an earlier step may have closed the
// controller in the meantime. The refusal is recorded, so a test can tell an event that was held
// back from one that was never due.
bool WebView::live(const char* event) const {
  if (!controller().closed()) return true;
  record({{"not_raised", event}, {"why", "the controller is closed"}});
  return false;
}

// One matching filter is enough, and with no filters nothing gets through. A filter "*" for images
// admits an image request but not a script request; with the context ALL it admits both.
bool WebView::filtered_in(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const {
  const std::wstring text = wide(uri);
  for (const auto& [pattern, filter_context] : filters_) {
    if ((filter_context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter_context == context) &&
        matches(pattern.c_str(), text.c_str())) {
      return true;
    }
  }
  return false;
}

// Raises the event for one address of a navigation. The host's decision is read before the
// reference is given up, and the line is recorded afterwards so that it can contain that decision.
bool WebView::starting(const std::string& uri, bool from_page, bool redirected, UINT64 id) {
  auto* args = held(new NavigationStartingArgs(uri, from_page, redirected, id));
  handlers_.raise<ICoreWebView2NavigationStartingEventHandler>("NavigationStarting", static_cast<ICoreWebView2*>(this),
                                                               static_cast<ICoreWebView2NavigationStartingEventArgs*>(args));
  const bool cancelled = args->cancelled();
  args->Release();
  Json line{{"raise", "NavigationStarting"}, {"from_page", from_page}, {"redirected", redirected},
            {"cancelled", cancelled}};
  note_uri(line, uri);
  record(line);
  return cancelled;
}

// Runs one navigation from start to completion inside a single call. A redirect keeps the same id,
// so the host can tie both NavigationStarting events to the one NavigationCompleted. Cancelling at
// either address skips the request and ContentLoading, yet the completion is still raised, with
// OPERATION_CANCELED. Closing the controller on the way ends it without a completion.
void WebView::navigate(const std::string& uri, bool from_page, const std::string& redirect_to,
                       const std::string& becomes) {
  if (!live("NavigationStarting")) return;
  const UINT64 id = ++navigations_;
  bool cancelled = starting(uri, from_page, false, id);
  const std::string& target = redirect_to.empty() ? uri : redirect_to;
  if (!cancelled && !redirect_to.empty()) cancelled = starting(redirect_to, from_page, true, id);

  bool success = !cancelled;
  // UNKNOWN stays as the status of a successful load and of a navigation that turned into a
  // download; success tells those two apart.
  auto status = cancelled ? COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED : COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  if (!cancelled && becomes == "download") {
    download(target);
    success = false;
  } else if (!cancelled && becomes == "failure") {
    success = false;
    status = COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED;
  } else if (!cancelled) {
    // The source changes only on this path, so a cancelled, failed or downloaded navigation leaves
    // the previous document current. It is set before the request so that whatever the host posts
    // while answering is recorded against the new document. On a reload, target is source_ itself,
    // and the assignment is then a harmless self-assignment.
    source_ = target;
    request(target, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, false);
    const Json& first = scenario().value("first_navigation", Json::object());
    // Applies as long as no navigation has succeeded. With {"success": false, "status": 10} the
    // document is still requested, ContentLoading is left out, and NavigationCompleted reports
    // false with status 10. A missing "success" counts as true and a missing "status" as 0.
    if (!loaded_once_ && !first.empty()) {
      success = first.value("success", true);
      status = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(first.value("status", 0));
    }
    // The request above ran the host's handlers, which may have closed the controller, hence the
    // new check. It comes second so that a failed load does not record a ContentLoading that was
    // not due anyway.
    if (success && live("ContentLoading")) {
      auto* loading = held(new ContentLoadingArgs(id));
      handlers_.raise<ICoreWebView2ContentLoadingEventHandler>("ContentLoading", static_cast<ICoreWebView2*>(this),
                                                               static_cast<ICoreWebView2ContentLoadingEventArgs*>(loading));
      loading->Release();
      record({{"raise", "ContentLoading"}});
    }
  }
  if (!live("NavigationCompleted")) return;
  auto* completed = held(new NavigationCompletedArgs(success, status, id));
  handlers_.raise<ICoreWebView2NavigationCompletedEventHandler>("NavigationCompleted", static_cast<ICoreWebView2*>(this),
                                                                static_cast<ICoreWebView2NavigationCompletedEventArgs*>(completed));
  completed->Release();
  record({{"raise", "NavigationCompleted"}, {"success", success}, {"status", static_cast<int>(status)}});
  // The flag is set before the steps start, so navigations made by the steps cannot start the list
  // over again.
  if (success && !loaded_once_) {
    loaded_once_ = true;
    play_steps();
  }
}

// Raises one resource request and records the host's answer. The two times are taken on entry and
// kept in the line, because the line itself is only written once the host has answered.
void WebView::request(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, bool past_filters) {
  Json line{{"raise", "WebResourceRequested"},
            {"context", static_cast<int>(context)},
            {"wall", wall_ms()},
            {"own_us", own_time_us()}};
  note_uri(line, uri);
  // Checked before the controller's state, so a request that no filter wants is recorded as
  // filtered out even after the controller has closed.
  if (!past_filters && !filtered_in(uri, context)) {
    line["filtered_out"] = true;
    record(line);
    return;
  }
  if (!live("WebResourceRequested")) return;
  auto* args = held(new ResourceRequestedArgs(new Request(uri), context));
  LARGE_INTEGER frequency, before, after;
  ::QueryPerformanceFrequency(&frequency);
  const long long own_before = own_time_us();
  ::QueryPerformanceCounter(&before);
  handlers_.raise<ICoreWebView2WebResourceRequestedEventHandler>(
      "WebResourceRequested", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
  ::QueryPerformanceCounter(&after);
  // How long the host took to answer, for the benchmark: without the time
  // the stand-in spent in the calls the host made meanwhile.
  line["handler_us"] =
      (after.QuadPart - before.QuadPart) * 1000000 / frequency.QuadPart - (own_time_us() - own_before);
  // Fetched while the arguments are still held. Null means that no handler set a response, which
  // the record shows as a null "response", distinct from a response with an empty body.
  Response* response = args->response();
  args->Release();
  if (response == nullptr) {
    line["response"] = nullptr;
  } else {
    const std::string body = response->read_body();
    line["response"] = {{"status", response->status()},
                        {"reason", response->reason()},
                        {"headers", response->headers()},
                        {"body_size", body.size()},
                        {"body_base64", base64(body)}};
  }
  record(line);
}

void WebView::message(const std::string& source, const Json& message, bool top_level) {
  if (!live("WebMessageReceived")) return;
  if (!top_level) {
    // A frame's event is reached only through FrameCreated, which these
    // frames are not made for: a host that listens there is told so.
    const bool listens = handlers_.any("FrameCreated");
    Json line{{"raise", "frame WebMessageReceived"}, {"source", source}, {"host_listens_to_frames", listens}};
    if (listens) line["error"] = "the stand-in has no frames to raise this on";
    record(line);
    return;
  }
  auto* args = held(new MessageArgs(source, message));
  handlers_.raise<ICoreWebView2WebMessageReceivedEventHandler>(
      "WebMessageReceived", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
  args->Release();
  // Only the size is recorded. A string counts its own bytes, so "hi" gives 2 without quotes;
  // other JSON counts its compact text, so {"a":1} gives 7.
  const std::string text = message.is_string() ? message.get<std::string>() : message.dump();
  record({{"raise", "WebMessageReceived"}, {"source", source}, {"size", text.size()}});
}

void WebView::permission(const std::string& uri, COREWEBVIEW2_PERMISSION_KIND kind, bool user_initiated) {
  if (!live("PermissionRequested")) return;
  auto* args = held(new PermissionArgs(uri, kind, user_initiated));
  handlers_.raise<ICoreWebView2PermissionRequestedEventHandler>(
      "PermissionRequested", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2PermissionRequestedEventArgs*>(args));
  // The state as the handlers left it, read before the arguments are released.
  const auto state = args->state();
  args->Release();
  record({{"raise", "PermissionRequested"}, {"uri", uri}, {"kind", static_cast<int>(kind)},
          {"state", static_cast<int>(state)}});
}

void WebView::new_window(const std::string& uri) {
  if (!live("NewWindowRequested")) return;
  auto* args = held(new NewWindowArgs(uri));
  handlers_.raise<ICoreWebView2NewWindowRequestedEventHandler>(
      "NewWindowRequested", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args));
  // Neither handled nor given a web view of the host's: the runtime opens a
  // popup window of its own.
  const bool opened = !args->handled() || args->new_window_given();
  args->Release();
  record({{"raise", "NewWindowRequested"}, {"uri", uri}, {"window_opened", opened}});
}

// Reached from a step of its own and from navigate, when a navigation becomes a download; in that
// case this event falls between NavigationStarting and NavigationCompleted.
void WebView::download(const std::string& uri) {
  if (!live("DownloadStarting")) return;
  auto* args = held(new DownloadArgs);
  handlers_.raise<ICoreWebView2DownloadStartingEventHandler>(
      "DownloadStarting", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2DownloadStartingEventArgs*>(args));
  const bool cancelled = args->cancelled();
  args->Release();
  record({{"raise", "DownloadStarting"}, {"uri", uri}, {"downloaded", !cancelled}});
}

void WebView::process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  if (!live("ProcessFailed")) return;
  auto* args = held(new ProcessFailedArgs(kind));
  handlers_.raise<ICoreWebView2ProcessFailedEventHandler>("ProcessFailed", static_cast<ICoreWebView2*>(this),
                                                          static_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
  args->Release();
  record({{"raise", "ProcessFailed"}, {"kind", static_cast<int>(kind)}});
}

void WebView::full_screen(bool on) {
  if (!live("ContainsFullScreenElementChanged")) return;
  // Set before the event, whose arguments are null: a handler learns the new state by calling
  // get_ContainsFullScreenElement, which must already return it.
  full_screen_ = on;
  handlers_.raise<ICoreWebView2ContainsFullScreenElementChangedEventHandler>(
      "ContainsFullScreenElementChanged", static_cast<ICoreWebView2*>(this), static_cast<IUnknown*>(nullptr));
  record({{"raise", "ContainsFullScreenElementChanged"}, {"on", on}});
}

HRESULT WebView::get_Settings(ICoreWebView2Settings** out) {
  if (const HRESULT scripted = call("ICoreWebView2::get_Settings"); scripted != S_OK) return scripted;
  return settings().hand_out(out);
}

// Until a navigation has committed there is no source, and about:blank is given instead. The host
// owns the returned copy and frees it with CoTaskMemFree.
HRESULT WebView::get_Source(LPWSTR* uri) {
  if (uri == nullptr) return E_POINTER;
  *uri = co_string(source_.empty() ? "about:blank" : source_);
  return S_OK;
}

// Records the call and queues the navigation, so no event is raised before this returns. A
// scripted result takes precedence over the closed check, and in both cases nothing is queued. The
// address is copied because the host's pointer need not outlive the call; the queued task checks
// the controller again through navigate.
HRESULT WebView::Navigate(LPCWSTR uri) {
  const std::string target = utf8(uri);
  if (const HRESULT scripted = call("ICoreWebView2::Navigate", {{"uri", target}}); scripted != S_OK) return scripted;
  if (controller().closed()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  later(scripted_delay("Navigate"), [this, target] { navigate(target, false); });
  return S_OK;
}

HRESULT WebView::NavigateToString(LPCWSTR) { return unsupported("ICoreWebView2::NavigateToString"); }

// The script is recorded but not run. The handler gets a reference of its own, which keeps it
// alive until the queued completion has called it. With a completion scripted as "never", or with
// no handler, the call still returns S_OK and nothing follows.
HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  if (const HRESULT scripted = call("ICoreWebView2::AddScriptToExecuteOnDocumentCreated", {{"script", utf8(script)}});
      scripted != S_OK) {
    return scripted;
  }
  if (script == nullptr) return E_INVALIDARG;
  const auto completion = scripted_completion("AddScriptToExecuteOnDocumentCreated");
  if (!completion || handler == nullptr) return S_OK;
  handler->AddRef();
  later(scripted_delay("AddScriptToExecuteOnDocumentCreated"), [handler, result = *completion] {
    record({{"raise", "AddScriptToExecuteOnDocumentCreatedCompleted"}, {"result", hresult_text(result)}});
    // An id is passed only on success, and it is the same text for each script, so it cannot tell
    // two scripts apart.
    handler->Invoke(result, SUCCEEDED(result) ? L"script-1" : nullptr);
    handler->Release();
  });
  return S_OK;
}

HRESULT WebView::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) {
  return unsupported("ICoreWebView2::RemoveScriptToExecuteOnDocumentCreated");
}
HRESULT WebView::ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*) {
  return unsupported("ICoreWebView2::ExecuteScript");
}
HRESULT WebView::CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                ICoreWebView2CapturePreviewCompletedHandler*) {
  return unsupported("ICoreWebView2::CapturePreview");
}

HRESULT WebView::Reload() {
  if (const HRESULT scripted = call("ICoreWebView2::Reload"); scripted != S_OK) return scripted;
  // The source is read when the task runs, not when Reload is called, so a navigation that commits
  // in between is the one reloaded.
  later(0, [this] { navigate(source_, false); });
  return S_OK;
}

// Nothing is delivered to a page: the record is where a test reads the reply. "document" names the
// source at the time of the call, which shows whether a reply came after the page had changed.
HRESULT WebView::PostWebMessageAsJson(LPCWSTR json) {
  return call("ICoreWebView2::PostWebMessageAsJson",
              {{"json", utf8(json)}, {"document", source_}, {"wall_us", wall_us()}});
}

HRESULT WebView::PostWebMessageAsString(LPCWSTR text) {
  return call("ICoreWebView2::PostWebMessageAsString", {{"text", utf8(text)}, {"document", source_}});
}

HRESULT WebView::CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) {
  return unsupported("ICoreWebView2::CallDevToolsProtocolMethod");
}
HRESULT WebView::get_BrowserProcessId(UINT32* id) {
  if (id == nullptr) return E_POINTER;
  *id = 0;
  return S_OK;
}
HRESULT WebView::get_CanGoBack(BOOL* can) {
  if (can == nullptr) return E_POINTER;
  *can = FALSE;
  return S_OK;
}
HRESULT WebView::get_CanGoForward(BOOL* can) {
  if (can == nullptr) return E_POINTER;
  *can = FALSE;
  return S_OK;
}
HRESULT WebView::GoBack() { return unsupported("ICoreWebView2::GoBack"); }
HRESULT WebView::GoForward() { return unsupported("ICoreWebView2::GoForward"); }
HRESULT WebView::GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) {
  return unsupported("ICoreWebView2::GetDevToolsProtocolEventReceiver");
}
// Only recorded; a navigation already queued by Navigate or Reload still runs.
HRESULT WebView::Stop() { return call("ICoreWebView2::Stop"); }
HRESULT WebView::get_DocumentTitle(LPWSTR* title) {
  if (title == nullptr) return E_POINTER;
  *title = co_string("Ulmaren");
  return S_OK;
}
HRESULT WebView::AddHostObjectToScript(LPCWSTR, VARIANT*) { return unsupported("ICoreWebView2::AddHostObjectToScript"); }
HRESULT WebView::RemoveHostObjectFromScript(LPCWSTR) {
  return unsupported("ICoreWebView2::RemoveHostObjectFromScript");
}
HRESULT WebView::OpenDevToolsWindow() { return unsupported("ICoreWebView2::OpenDevToolsWindow"); }

HRESULT WebView::get_ContainsFullScreenElement(BOOL* contains) {
  if (contains == nullptr) return E_POINTER;
  *contains = full_screen_ ? TRUE : FALSE;
  return S_OK;
}

HRESULT WebView::AddWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  if (const HRESULT scripted = call("ICoreWebView2::AddWebResourceRequestedFilter",
                                    {{"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
      scripted != S_OK) {
    return scripted;
  }
  if (uri == nullptr) return E_INVALIDARG;
  // The pattern is copied into a string of the list's own. Adding the same pair twice keeps two
  // entries, each needing its own removal.
  filters_.emplace_back(uri, context);
  return S_OK;
}

// Removes the first entry whose pattern and context both equal the ones given; wildcards are not
// applied here, so "*" removes only a filter that was added as "*". The call is recorded, but a
// scripted result for it has no effect on what is returned.
HRESULT WebView::RemoveWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  call("ICoreWebView2::RemoveWebResourceRequestedFilter", {{"uri", utf8(uri)}});
  for (auto filter = filters_.begin(); filter != filters_.end(); ++filter) {
    if (filter->first == uri && filter->second == context) {
      // Erasing invalidates the iterator, so the loop must be left at once.
      filters_.erase(filter);
      return S_OK;
    }
  }
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

HRESULT WebView::NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest*) {
  return unsupported("ICoreWebView2_2::NavigateWithWebResourceRequest");
}
HRESULT WebView::get_CookieManager(ICoreWebView2CookieManager**) {
  return unsupported("ICoreWebView2_2::get_CookieManager");
}
// Hands out the one shared environment, without a line for this call by name as other getters such
// as get_Settings have.
HRESULT WebView::get_Environment(ICoreWebView2Environment** out) { return environment().hand_out(out); }
HRESULT WebView::TrySuspend(ICoreWebView2TrySuspendCompletedHandler*) { return unsupported("ICoreWebView2_3::TrySuspend"); }
HRESULT WebView::Resume() { return unsupported("ICoreWebView2_3::Resume"); }
HRESULT WebView::get_IsSuspended(BOOL* suspended) {
  if (suspended == nullptr) return E_POINTER;
  *suspended = FALSE;
  return S_OK;
}
HRESULT WebView::SetVirtualHostNameToFolderMapping(LPCWSTR, LPCWSTR, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND) {
  return unsupported("ICoreWebView2_3::SetVirtualHostNameToFolderMapping");
}
HRESULT WebView::ClearVirtualHostNameToFolderMapping(LPCWSTR) {
  return unsupported("ICoreWebView2_3::ClearVirtualHostNameToFolderMapping");
}

}  // namespace stand_in
