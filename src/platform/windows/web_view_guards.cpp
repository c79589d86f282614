/*
 * Subscribes a web view to five events and answers each from inside its handler. Permission
 * requests, navigations and process failures are translated into the enums and strings that
 * web_view_rules.hpp works on, and its verdict is then applied to the event's arguments or to the
 * web view. New windows and downloads are refused outright, without asking the rules. Registration
 * stops at the first refusal, and the handlers added before it stay registered.
 */
#include "platform/windows/web_view_guards.hpp"

#include <utility>

#include "platform/web_view_rules.hpp"
#include "platform/windows/com_support.hpp"

namespace ulmaren::platform::windows {
namespace {

// Fails closed: a request whose kind or address cannot be read is denied before the rules are
// asked. Only the microphone keeps its identity; a camera request, for example, reaches
// decide_permission as kOther.
void decide(const std::string& app_origin, ICoreWebView2PermissionRequestedEventArgs* args) {
  COREWEBVIEW2_PERMISSION_KIND kind{};
  CoString uri;
  if (FAILED(args->get_PermissionKind(&kind)) || FAILED(args->get_Uri(&uri.text))) {
    args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
    return;
  }
  switch (decide_permission(
      kind == COREWEBVIEW2_PERMISSION_KIND_MICROPHONE ? PermissionKind::kMicrophone : PermissionKind::kOther,
      uri.utf8(), app_origin)) {
    case PermissionDecision::kAllow:
      args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
      break;
    case PermissionDecision::kDeny:
      args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
      break;
    // Leaving the state untouched hands the request to WebView2's own default handling.
    case PermissionDecision::kPlatformDefault:
      break;
  }
}

void check_navigation(const std::string& app_origin, ICoreWebView2NavigationStartingEventArgs* args) {
  CoString uri;
  // The order of the test matters: the address is converted only after get_Uri has succeeded. A
  // failed read cancels the navigation just as a refusal by the rules does.
  if (FAILED(args->get_Uri(&uri.text)) || !may_navigate_to(uri.utf8(), app_origin)) args->put_Cancel(TRUE);
}

// The default also takes kinds that a newer runtime may add, so an unknown value still gets an
// answer: a GPU process exit, for instance, becomes kOther.
ProcessFailure failure_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: return ProcessFailure::kBrowserExited;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: return ProcessFailure::kRendererExited;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE: return ProcessFailure::kRendererUnresponsive;
    default: return ProcessFailure::kOther;
  }
}

// `what` completes the sentence of the error: "report downloads" gives "the web view cannot report
// downloads: " followed by the description of the HRESULT.
Result<void> subscribed(HRESULT result, const char* what) {
  if (FAILED(result)) return make_error(std::string("the web view cannot ") + what + ": " + describe(result));
  return {};
}

}  // namespace

Result<void> guard_web_view(ICoreWebView2* web_view, const std::string& app_origin,
                            std::function<void()> web_view_ended) {
  // Each registration overwrites this token and none is kept, so the handlers cannot be removed
  // one by one; they stay for the life of the web view.
  EventRegistrationToken token;
  // The handler copies app_origin, because it runs long after this call has returned and the
  // caller's reference may be gone. The handler object itself is a temporary; the web view holds
  // its own reference to it.
  if (auto done = subscribed(
          web_view->add_PermissionRequested(
              make_handler<ICoreWebView2PermissionRequestedEventHandler, IID_ICoreWebView2PermissionRequestedEventHandler>(
                  [app_origin](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                    decide(app_origin, args);
                    return S_OK;
                  })
                  .get(),
              &token),
          "ask for permissions");
      !done) {
    return done;
  }
  if (auto done = subscribed(
          web_view->add_NavigationStarting(
              make_handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler>(
                  [app_origin](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                    check_navigation(app_origin, args);
                    return S_OK;
                  })
                  .get(),
              &token),
          "report navigations");
      !done) {
    return done;
  }
  // Handled without a web view of ours: no window opens.
  if (auto done = subscribed(
          web_view->add_NewWindowRequested(
              make_handler<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler>(
                  [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                    args->put_Handled(TRUE);
                    return S_OK;
                  })
                  .get(),
              &token),
          "report new windows");
      !done) {
    return done;
  }
  // The download event belongs to a later interface than ICoreWebView2, so the runtime has to be
  // asked for it. A runtime without it fails the whole call, rather than leaving downloads
  // unguarded.
  ComPtr<ICoreWebView2_4> downloads;
  if (FAILED(web_view->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(downloads.put())))) {
    return make_error("the WebView2 runtime is too old: it cannot report downloads");
  }
  if (auto done = subscribed(
          downloads->add_DownloadStarting(
              make_handler<ICoreWebView2DownloadStartingEventHandler, IID_ICoreWebView2DownloadStartingEventHandler>(
                  [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                    args->put_Cancel(TRUE);
                    return S_OK;
                  })
                  .get(),
              &token),
          "report downloads");
      !done) {
    return done;
  }
  return subscribed(
      web_view->add_ProcessFailed(
          make_handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>(
              [ended = std::move(web_view_ended)](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                // A failure whose kind cannot be read is treated like kWait: nothing is done.
                if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
                switch (respond_to_process_failure(failure_of(kind))) {
                  case ProcessFailureResponse::kEnd:
                    // This runs inside the web view's own event. The host's callback fits that: it
                    // records the error and at most posts a close message, so the teardown happens
                    // later.
                    ended();
                    break;
                  case ProcessFailureResponse::kReload:
                    // Reloading through the sender spares the handler a captured reference to the
                    // web view, which would be a cycle, since the web view holds the handler.
                    sender->Reload();
                    break;
                  case ProcessFailureResponse::kWait:
                    break;
                }
                return S_OK;
              })
              .get(),
          &token),
      "report failures");
}

}  // namespace ulmaren::platform::windows
