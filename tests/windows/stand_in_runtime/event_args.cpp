#include "event_args.hpp"

namespace stand_in {
namespace {

// Hands out a new string made by co_string from UTF-8 text. A null result from co_string becomes
// E_OUTOFMEMORY.
HRESULT give_string(LPWSTR* out, const std::string& value) {
  if (out == nullptr) return E_POINTER;
  *out = co_string(value);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The cast lets one helper fill enums, integers, BOOLs and null interface pointers. It takes no
// reference, so a live COM pointer must not go out through it.
template <typename T, typename V>
HRESULT give(T* out, V value) {
  if (out == nullptr) return E_POINTER;
  *out = static_cast<T>(value);
  return S_OK;
}

}  // namespace

Response::Response(IStream* content, int status, std::string reason, std::string headers)
    : ComObject("Response"), content_(content), status_(status), reason_(std::move(reason)),
      headers_(std::move(headers)) {
  // This reference keeps the stream alive until read_body or put_Content releases it.
  if (content_ != nullptr) content_->AddRef();
}

// Drains the stream from its current position and can do so once: a second call returns an empty
// string, and get_Content then gives null. A body of 100000 bytes in a stream that fills each read
// arrives as 65536 bytes, then 34464, then a read of 0 that ends the loop.
std::string Response::read_body() {
  std::string body;
  if (content_ == nullptr) return body;
  char buffer[65536];
  for (;;) {
    // Reset on each pass, so a failed read that leaves it untouched appends nothing.
    ULONG got = 0;
    const HRESULT result = content_->Read(buffer, sizeof buffer, &got);
    body.append(buffer, got);
    // A short read is not the end; only a failure or zero bytes is. What was read before a failure
    // is kept.
    if (FAILED(result) || got == 0) break;
  }
  // The runtime is done with the stream once it has read it.
  content_->Release();
  // Cleared so that a later put_Content does not release the same reference again.
  content_ = nullptr;
  return body;
}

// A response without a body succeeds with a null stream; otherwise the caller gets a reference of
// its own to release.
HRESULT Response::get_Content(IStream** content) {
  if (content == nullptr) return E_POINTER;
  *content = content_;
  if (content_ != nullptr) content_->AddRef();
  return S_OK;
}

HRESULT Response::put_Content(IStream* content) {
  call("Response::put_Content");
  // Taken before the old stream is released: if the host puts back the same stream, its count
  // cannot drop to zero in between.
  if (content != nullptr) content->AddRef();
  if (content_ != nullptr) content_->Release();
  content_ = content;
  return S_OK;
}

HRESULT Response::get_StatusCode(int* status) { return give(status, status_); }
HRESULT Response::put_StatusCode(int status) {
  call("Response::put_StatusCode", {{"status", status}});
  status_ = status;
  return S_OK;
}
HRESULT Response::get_ReasonPhrase(LPWSTR* reason) { return give_string(reason, reason_); }
HRESULT Response::put_ReasonPhrase(LPCWSTR reason) {
  reason_ = utf8(reason);
  call("Response::put_ReasonPhrase", {{"reason", reason_}});
  return S_OK;
}

HRESULT Request::get_Uri(LPWSTR* uri) { return give_string(uri, uri_); }
HRESULT Request::get_Method(LPWSTR* method) { return give_string(method, "GET"); }
HRESULT Request::get_Content(IStream** content) { return give(content, nullptr); }

HRESULT ResourceRequestedArgs::get_Response(ICoreWebView2WebResourceResponse** response) {
  if (response == nullptr) return E_POINTER;
  if (response_ == nullptr) {
    *response = nullptr;
    return S_OK;
  }
  // hand_out adds the reference that the caller must release.
  return response_->hand_out(response);
}

HRESULT ResourceRequestedArgs::put_Response(ICoreWebView2WebResourceResponse* response) {
  // Only responses of this runtime's environment can be put: the host has no
  // other way to make one.
  response_ = static_cast<Response*>(response);
  // No reference is taken here; the pointer stays valid because ComObject does not delete itself
  // at its last release. A null response stays null through the cast and reads back as none.
  return S_OK;
}

HRESULT ResourceRequestedArgs::get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) {
  return give(context, context_);
}

HRESULT MessageArgs::get_Source(LPWSTR* source) { return give_string(source, source_); }
// Serialised JSON, so a string message keeps its quotes and escapes here, while
// TryGetWebMessageAsString gives the bare text.
HRESULT MessageArgs::get_WebMessageAsJson(LPWSTR* json) { return give_string(json, message_.dump()); }
HRESULT MessageArgs::TryGetWebMessageAsString(LPWSTR* text) {
  if (text == nullptr) return E_POINTER;
  // As documented: a message that is not a string fails with E_INVALIDARG.
  if (!message_.is_string()) {
    *text = nullptr;
    return E_INVALIDARG;
  }
  return give_string(text, message_.get<std::string>());
}

HRESULT PermissionArgs::get_Uri(LPWSTR* uri) { return give_string(uri, uri_); }
HRESULT PermissionArgs::get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) { return give(kind, kind_); }
HRESULT PermissionArgs::get_IsUserInitiated(BOOL* user) { return give(user, user_initiated_ ? TRUE : FALSE); }
HRESULT PermissionArgs::get_State(COREWEBVIEW2_PERMISSION_STATE* state) { return give(state, state_); }
HRESULT PermissionArgs::put_State(COREWEBVIEW2_PERMISSION_STATE state) {
  state_ = state;
  return S_OK;
}

HRESULT NavigationStartingArgs::get_Uri(LPWSTR* uri) { return give_string(uri, uri_); }
HRESULT NavigationStartingArgs::get_IsUserInitiated(BOOL* user) { return give(user, user_initiated_ ? TRUE : FALSE); }
HRESULT NavigationStartingArgs::get_IsRedirected(BOOL* redirected) {
  return give(redirected, redirected_ ? TRUE : FALSE);
}
HRESULT NavigationStartingArgs::get_Cancel(BOOL* cancel) { return give(cancel, cancel_ ? TRUE : FALSE); }
HRESULT NavigationStartingArgs::put_Cancel(BOOL cancel) {
  // Any nonzero BOOL counts as true, so a host that puts 5 reads back TRUE, which is 1.
  cancel_ = cancel != FALSE;
  return S_OK;
}
HRESULT NavigationStartingArgs::get_NavigationId(UINT64* id) { return give(id, id_); }

HRESULT ContentLoadingArgs::get_IsErrorPage(BOOL* error_page) { return give(error_page, FALSE); }
HRESULT ContentLoadingArgs::get_NavigationId(UINT64* id) { return give(id, id_); }

HRESULT BrowserProcessExitedArgs::get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* kind) {
  return give(kind, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL);
}
HRESULT BrowserProcessExitedArgs::get_BrowserProcessId(UINT32* id) { return give(id, 0); }

HRESULT NavigationCompletedArgs::get_IsSuccess(BOOL* success) { return give(success, success_ ? TRUE : FALSE); }
HRESULT NavigationCompletedArgs::get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) {
  return give(status, status_);
}
HRESULT NavigationCompletedArgs::get_NavigationId(UINT64* id) { return give(id, id_); }

HRESULT ProcessFailedArgs::get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) { return give(kind, kind_); }

HRESULT NewWindowArgs::get_Uri(LPWSTR* uri) { return give_string(uri, uri_); }
HRESULT NewWindowArgs::put_NewWindow(ICoreWebView2* window) {
  // Only whether a window was given is kept, not the window itself, so get_NewWindow answers null
  // even afterwards.
  new_window_given_ = window != nullptr;
  return S_OK;
}
HRESULT NewWindowArgs::get_NewWindow(ICoreWebView2** window) { return give(window, nullptr); }
HRESULT NewWindowArgs::put_Handled(BOOL handled) {
  handled_ = handled != FALSE;
  return S_OK;
}
HRESULT NewWindowArgs::get_Handled(BOOL* handled) { return give(handled, handled_ ? TRUE : FALSE); }
HRESULT NewWindowArgs::get_IsUserInitiated(BOOL* user) { return give(user, TRUE); }

HRESULT DownloadArgs::get_Cancel(BOOL* cancel) { return give(cancel, cancel_ ? TRUE : FALSE); }
HRESULT DownloadArgs::put_Cancel(BOOL cancel) {
  cancel_ = cancel != FALSE;
  return S_OK;
}
HRESULT DownloadArgs::get_ResultFilePath(LPWSTR* path) { return give_string(path, path_); }
HRESULT DownloadArgs::put_ResultFilePath(LPCWSTR path) {
  // Kept as UTF-8 and converted again by get_ResultFilePath, so the host's buffer need not outlive
  // the call.
  path_ = utf8(path);
  return S_OK;
}
HRESULT DownloadArgs::get_Handled(BOOL* handled) { return give(handled, handled_ ? TRUE : FALSE); }
HRESULT DownloadArgs::put_Handled(BOOL handled) {
  handled_ = handled != FALSE;
  return S_OK;
}

}  // namespace stand_in
