/*
 * Answers the app origin's requests inside the process. Registration first sets a URL filter and
 * then adds a handler, which owns the serving callback and runs for each matching request. The
 * handler checks the URL, asks the callback for a page and turns the result into a web view
 * response.
 */
#include "platform/windows/page_serving.hpp"

#include <optional>
#include <utility>

#include "platform/web_view_rules.hpp"
#include "platform/windows/body_stream.hpp"
#include "platform/windows/com_support.hpp"

namespace ulmaren::platform::windows {
namespace {

void answer(ICoreWebView2Environment* environment, const std::string& app_origin, const PageRequestHandler& serve,
            ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  CoString uri;
  if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri.text))) return;
  const std::string url = uri.utf8();
  // The filter is a wildcard pattern, so the URL is checked again here; returning without a
  // response leaves the request to the web view's own handling.
  if (!is_app_url(url, app_origin)) return;

  std::optional<PageResponse> page;
  if (serve) page = serve(url);
  // Nothing to serve (only a bundle without index.html): the request fails
  // here rather than reaching the network under the app's name.
  const int status = page ? page->status : 500;
  const auto reason = to_wide(reason_phrase(status));
  const auto headers = to_wide(page ? header_block(page->headers) : std::string());
  const ComPtr<IStream> body = make_body_stream(page ? std::move(page->body) : std::string());
  ComPtr<ICoreWebView2WebResourceResponse> response;
  // Reason or header text that does not convert becomes empty, and the response still carries its
  // status. With no page this gives status 500 with empty headers and an empty body.
  if (body && SUCCEEDED(environment->CreateWebResourceResponse(body.get(), status, reason ? reason->c_str() : L"",
                                                                headers ? headers->c_str() : L"", response.put()))) {
    args->put_Response(response.get());
  }
}

}  // namespace

Result<void> serve_app_origin(ICoreWebView2* web_view, ICoreWebView2Environment* environment,
                              const std::string& app_origin, PageRequestHandler serve) {
  const auto filter = to_wide(app_origin + "/*");
  if (!filter) return make_error("the app origin is not valid text");
  // WebResourceRequested is raised only for URLs that match an added filter, so the handler below
  // depends on this call.
  const HRESULT filtered = web_view->AddWebResourceRequestedFilter(filter->c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(filtered)) return make_error("the web view cannot serve the page: " + describe(filtered));
  EventRegistrationToken token;
  const HRESULT added = web_view->add_WebResourceRequested(
      make_handler<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler>(
          [environment, app_origin, serve = std::move(serve)](ICoreWebView2*,
                                                              ICoreWebView2WebResourceRequestedEventArgs* args) {
            answer(environment, app_origin, serve, args);
            return S_OK;
          })
          .get(),
      &token);
  if (FAILED(added)) return make_error("the web view cannot serve the page: " + describe(added));
  return {};
}

}  // namespace ulmaren::platform::windows
