#pragma once

// The arguments of the events the stand-in raises, and the request and
// response objects of WebResourceRequested. Deferrals are not offered
// (GetDeferral fails): the stand-in reads every decision when the handler
// returns, which is what a host that answers at once relies on.

#include <windows.h>

#include <WebView2.h>

#include <string>

#include "com_object.hpp"
#include "playback.hpp"

namespace stand_in {

class Response final : public ComObject<ICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
 public:
  // `content` may be null for an empty body. `headers` stays one unparsed text and is fixed from
  // here on, since no method changes it.
  Response(IStream* content, int status, std::string reason, std::string headers);
  // The content as the runtime reads it: from the stream's current position
  // to its end, once the handler has returned.
  std::string read_body();
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::string& headers() const { return headers_; }

  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override;
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override;
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override {
    return unsupported("Response::get_Headers");
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override;
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override;
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override;
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override;

 private:
  // An owned reference, or null when there is no body or it has already been read.
  IStream* content_;
  int status_;
  std::string reason_;
  std::string headers_;
};

// A plain GET without a body, in which only the address varies. The host can read address, method
// and content but change none of them.
class Request final : public ComObject<ICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::string uri) : ComObject("Request"), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return unsupported("Request::put_Uri"); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override;
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return unsupported("Request::put_Method"); }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override;
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return unsupported("Request::put_Content"); }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override {
    return unsupported("Request::get_Headers");
  }

 private:
  std::string uri_;
};

// Ties one request to the response the host chooses for it. All handlers of the event share this
// object, so a later put_Response replaces an earlier one.
class ResourceRequestedArgs final
    : public ComObject<ICoreWebView2WebResourceRequestedEventArgs, IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  // `request` must not be null and must outlive this object: get_Request goes through the pointer
  // unchecked, and no reference is taken here.
  ResourceRequestedArgs(Request* request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : ComObject("ResourceRequestedArgs"), request_(request), context_(context) {}
  // Null when no handler supplied a response, so test it before reading a body.
  Response* response() const { return response_; }

  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return request_->hand_out(request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override;
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override;
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override {
    return unsupported("ResourceRequestedArgs::GetDeferral");
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override;

 private:
  Request* request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
  Response* response_ = nullptr;
};

// Keeps the message as JSON so that both readings come from one value: posted text can be had as
// JSON or as a plain string, while an object such as {"a":1} can be had only as JSON.
class MessageArgs final
    : public ComObject<ICoreWebView2WebMessageReceivedEventArgs, IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // `message`: what the page posted, as JSON (a string for postMessage of text).
  MessageArgs(std::string source, Json message)
      : ComObject("MessageArgs"), source_(std::move(source)), message_(std::move(message)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override;
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override;
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override;

 private:
  std::string source_;
  Json message_;
};

// The address, the kind and the user flag are fixed by the event; the state is the one thing the
// host can change.
class PermissionArgs final
    : public ComObject<ICoreWebView2PermissionRequestedEventArgs, IID_ICoreWebView2PermissionRequestedEventArgs> {
 public:
  PermissionArgs(std::string uri, COREWEBVIEW2_PERMISSION_KIND kind, bool user_initiated)
      : ComObject("PermissionArgs"), uri_(std::move(uri)), kind_(kind), user_initiated_(user_initiated) {}
  COREWEBVIEW2_PERMISSION_STATE state() const { return state_; }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override;
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override;
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override;
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override;
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override {
    return unsupported("PermissionArgs::GetDeferral");
  }

 private:
  std::string uri_;
  COREWEBVIEW2_PERMISSION_KIND kind_;
  bool user_initiated_;
  // Stays at DEFAULT when no handler decides, which keeps silence apart from an explicit allow or
  // deny.
  COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

class NavigationStartingArgs final
    : public ComObject<ICoreWebView2NavigationStartingEventArgs, IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::string uri, bool user_initiated, bool redirected, UINT64 id)
      : ComObject("NavigationStartingArgs"),
        uri_(std::move(uri)),
        user_initiated_(user_initiated),
        redirected_(redirected),
        id_(id) {}
  bool cancelled() const { return cancel_; }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override;
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override;
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override {
    return unsupported("NavigationStartingArgs::get_RequestHeaders");
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override;
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override;

 private:
  std::string uri_;
  bool user_initiated_;
  bool redirected_;
  UINT64 id_;
  bool cancel_ = false;
};

// A navigation's commit: the new document begins.
class ContentLoadingArgs final
    : public ComObject<ICoreWebView2ContentLoadingEventArgs, IID_ICoreWebView2ContentLoadingEventArgs> {
 public:
  explicit ContentLoadingArgs(UINT64 id) : ComObject("ContentLoadingArgs"), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* error_page) override;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override;

 private:
  UINT64 id_;
};

class BrowserProcessExitedArgs final
    : public ComObject<ICoreWebView2BrowserProcessExitedEventArgs, IID_ICoreWebView2BrowserProcessExitedEventArgs> {
 public:
  BrowserProcessExitedArgs() : ComObject("BrowserProcessExitedArgs") {}
  HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* kind) override;
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override;
};

// Has no setters, as the navigation is over and there is nothing left to decide.
class NavigationCompletedArgs final
    : public ComObject<ICoreWebView2NavigationCompletedEventArgs, IID_ICoreWebView2NavigationCompletedEventArgs> {
 public:
  // `success` and `status` are not checked against each other, so the caller must pass a pair that
  // fits, such as false with an error status.
  NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
      : ComObject("NavigationCompletedArgs"), success_(success), status_(status), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override;
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override;

 private:
  bool success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  UINT64 id_;
};

// Reports the kind of failure only; the host cannot answer through it.
class ProcessFailedArgs final
    : public ComObject<ICoreWebView2ProcessFailedEventArgs, IID_ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : ComObject("ProcessFailedArgs"), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override;

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// Keeps two independent marks, so a host that set Handled and gave no window can be told from one
// that supplied a window of its own.
class NewWindowArgs final
    : public ComObject<ICoreWebView2NewWindowRequestedEventArgs, IID_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::string uri) : ComObject("NewWindowArgs"), uri_(std::move(uri)) {}
  bool handled() const { return handled_; }
  // Follows the latest put_NewWindow: putting null after a window turns it back to false.
  bool new_window_given() const { return new_window_given_; }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override;
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override;
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override;
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override;
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override;
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override {
    return unsupported("NewWindowArgs::GetDeferral");
  }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override {
    return unsupported("NewWindowArgs::get_WindowFeatures");
  }

 private:
  std::string uri_;
  bool handled_ = false;
  bool new_window_given_ = false;
};

// Cancelling and handling are separate decisions. In WebView2 the first stops the download and the
// second hides the default download dialog, so a host that wants neither has to set both.
class DownloadArgs final
    : public ComObject<ICoreWebView2DownloadStartingEventArgs, IID_ICoreWebView2DownloadStartingEventArgs> {
 public:
  DownloadArgs() : ComObject("DownloadArgs") {}
  bool cancelled() const { return cancel_; }
  bool handled() const { return handled_; }

  // The download operation is not offered: a host that refuses every
  // download has no need of it.
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation**) override {
    return unsupported("DownloadArgs::get_DownloadOperation");
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override;
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override;
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override;
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override;
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override;
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override;
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override {
    return unsupported("DownloadArgs::GetDeferral");
  }

 private:
  bool cancel_ = false;
  bool handled_ = false;
  // What the host reads until it puts a path of its own; a fixed text, so it does not depend on
  // the machine.
  std::string path_ = "C:\\users\\Downloads\\file";
};

}  // namespace stand_in
