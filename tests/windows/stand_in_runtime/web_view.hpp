/*
 * Declares the object that stands for the browser's web view, with two sides that meet in its
 * private state. The scenario drives the plain methods, which raise events and record the host's
 * decisions; the host drives the COM methods, which register handlers, add filters and ask for
 * navigations. Handlers are stored under the event's name, and raising an event looks them up by
 * that same name. A request reaches the host only if a filter matches or the step goes past the
 * filters, and the first successful navigation starts the scenario's steps.
 */
#pragma once

// The web view: settings, navigation, scripts, messages, the filters of
// WebResourceRequested and every event the host may subscribe to.

#include <windows.h>

#include <WebView2.h>

#include <string>
#include <utility>
#include <vector>

#include "com_object.hpp"
#include "playback.hpp"

namespace stand_in {

// Each of these interfaces derives from the one before, so implementing ICoreWebView2_4 covers all
// four with one set of methods. The ids listed after it name the versions separately. Moving to a
// later interface means adding its id and implementing its new methods, which are pure virtual
// until then.
class WebView final : public ComObject<ICoreWebView2_4, IID_ICoreWebView2, IID_ICoreWebView2_2,
                                       IID_ICoreWebView2_3, IID_ICoreWebView2_4> {
 public:
  WebView() : ComObject("WebView") {}

  // What the page and the runtime do, raised by the scenario's steps.
  // `from_page`: a navigation the page starts (a link, a script), as opposed
  // to one the host asked for.
  // A redirect raises NavigationStarting again for the same navigation; one
  // that `becomes` "download" or "failure" never commits.
  void navigate(const std::string& uri, bool from_page, const std::string& redirect_to = "",
                const std::string& becomes = "");
  // Used by the request steps and by navigate, which asks for the page itself with the context
  // DOCUMENT. With `past_filters` the event is raised without looking at the host's filters.
  void request(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, bool past_filters);
  // `top_level` false: a subframe's, which goes to the frame's own event.
  void message(const std::string& source, const Json& message, bool top_level);
  // These methods raise their event before they return, so the host's handlers run inside the
  // call. Once the controller is closed they record that the event was not raised and do nothing
  // else.
  void permission(const std::string& uri, COREWEBVIEW2_PERMISSION_KIND kind, bool user_initiated);
  void new_window(const std::string& uri);
  void download(const std::string& uri);
  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  void full_screen(bool on);
  // Not const, so code outside the class can change the registrations as well as look at them.
  Handlers& handlers() { return handlers_; }
  // A reference to the member itself, which changes when the next navigation commits; copy it to
  // keep the old value.
  const std::string& source() const { return source_; }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
  // Returns before the navigation starts: the events come later, from the host's message loop.
  // S_OK therefore says only that the navigation was queued.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*) override;
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override;
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR,
                                                       ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override;
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override;
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) override;
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) override;
  HRESULT STDMETHODCALLTYPE GoBack() override;
  HRESULT STDMETHODCALLTYPE GoForward() override;
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR,
                                                             ICoreWebView2DevToolsProtocolEventReceiver**) override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override;
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override;
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override;
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override;
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) override;
  // A filter must be in place before the navigation's request is raised, since filters are looked
  // at in that moment and not applied afterwards.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                          const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  // Apart from get_Environment and get_IsSuspended, the methods from here to the event macro do no
  // work and are reported as unsupported, under the name of the interface version that introduced
  // them.
  HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest*) override;
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager**) override;
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** environment) override;
  HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler*) override;
  HRESULT STDMETHODCALLTYPE Resume() override;
  HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL* suspended) override;
  HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(LPCWSTR, LPCWSTR,
                                                              COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND) override;
  HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR) override;

// Writes the add and remove pair of one event. For FrameCreated the call is recorded as
// "ICoreWebView2::add_FrameCreated" and the handler stored under "FrameCreated". The prefix stays
// "ICoreWebView2" even for events of later interfaces, so a scenario's "returns" must use it too.
// A scripted result for add leaves the handler unregistered; one for remove is ignored, and the
// handler is removed as usual.
#define STAND_IN_EVENT(Name, Handler)                                                                     \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override {        \
    if (const HRESULT scripted = call("ICoreWebView2::add_" #Name); scripted != S_OK) return scripted;    \
    return handlers_.add(#Name, handler, token);                                                          \
  }                                                                                                       \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                        \
    call("ICoreWebView2::remove_" #Name);                                                                 \
    return handlers_.remove(#Name, token);                                                                \
  }
  // The first name must be spelt as in the SDK's add_ and remove_ methods, or `override` fails to
  // compile, and as in the text passed when the event is raised, or the handlers are not found.
  // Events that web_view.cpp does not raise, such as SourceChanged, are listed too, because the
  // class would otherwise stay abstract.
  STAND_IN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  STAND_IN_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
  STAND_IN_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)
  STAND_IN_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
  STAND_IN_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  STAND_IN_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  STAND_IN_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  STAND_IN_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
  STAND_IN_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
  STAND_IN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
  STAND_IN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
  STAND_IN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
  STAND_IN_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler)
  STAND_IN_EVENT(ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler)
  STAND_IN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
  STAND_IN_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)
  STAND_IN_EVENT(WebResourceResponseReceived, ICoreWebView2WebResourceResponseReceivedEventHandler)
  STAND_IN_EVENT(DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler)
  STAND_IN_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler)
  STAND_IN_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler)
#undef STAND_IN_EVENT

 private:
  // True when at least one filter fits both the address and the context; false while the host has
  // added none.
  bool filtered_in(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const;
  // False (recorded) once the controller is closed: the runtime raises
  // nothing after Close.
  bool live(const char* event) const;
  // Raises NavigationStarting; true when a handler cancelled it.
  bool starting(const std::string& uri, bool from_page, bool redirected, UINT64 id);

  // Registrations of all the events above, keyed by event name. The name is plain text, so a
  // misspelt one is not caught by the compiler.
  Handlers handlers_;
  // Address of the last document that got as far as its request, in UTF-8; empty before that.
  // Redirects store the target. Recorded with posted messages and used by Reload.
  std::string source_;
  // Pattern and context in the order added. Duplicates are kept, and a removal takes out one
  // entry.
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
  // Raised by one before use, so the first navigation has id 1; a redirect does not take a new
  // one.
  UINT64 navigations_ = 0;
  // Set by the first successful completion and not reset. It ends the effect of "first_navigation"
  // and keeps the steps from being started twice.
  bool loaded_once_ = false;
  // What get_ContainsFullScreenElement returns; changed just before the event is raised.
  bool full_screen_ = false;
};

}  // namespace stand_in
