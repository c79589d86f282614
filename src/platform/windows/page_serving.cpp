#include "platform/windows/page_serving.hpp"

#include <iostream>
#include <optional>
#include <utility>

#include "platform/web_view_rules.hpp"
#include "platform/windows/body_stream.hpp"
#include "platform/windows/com_support.hpp"

namespace ulmaren::platform::windows {
namespace {

// Without an answer of the host's the runtime would take the request to the
// network, to whatever listens on the app origin's host and port: every
// request the filter hands over gets one, a failure when nothing better can
// be made.
ComPtr<ICoreWebView2WebResourceResponse> failure_response(ICoreWebView2Environment* environment) {
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (FAILED(environment->CreateWebResourceResponse(nullptr, 500, L"Internal Server Error", L"", response.put()))) {
    response.reset();
  }
  return response;
}

ComPtr<ICoreWebView2WebResourceResponse> page_response(ICoreWebView2Environment* environment, PageResponse page) {
  ComPtr<ICoreWebView2WebResourceResponse> response;
  const auto reason = to_wide(reason_phrase(page.status));
  const auto headers = to_wide(header_block(page.headers));
  const ComPtr<IStream> body = make_body_stream(std::move(page.body));
  if (!body || !reason || !headers ||
      FAILED(environment->CreateWebResourceResponse(body.get(), page.status, reason->c_str(), headers->c_str(),
                                                    response.put()))) {
    response.reset();
  }
  return response;
}

void answer(ICoreWebView2Environment* environment, const std::string& app_origin, const PageRequestHandler& serve,
            ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  CoString uri;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  // A request the filter matched but that does not tell its URL is the app
  // origin's all the same: it fails.
  if (SUCCEEDED(args->get_Request(request.put())) && request && SUCCEEDED(request->get_Uri(&uri.text))) {
    const std::string url = uri.utf8();
    // Another origin that the filter's pattern matched is not ours to answer.
    if (!is_app_url(url, app_origin)) return;
    // Nothing to serve (only a bundle without index.html) fails too.
    if (auto page = serve ? serve(url) : std::nullopt) response = page_response(environment, std::move(*page));
  }
  if (!response) response = failure_response(environment);
  if (!response || FAILED(args->put_Response(response.get()))) {
    std::cerr << "ulmaren: a request of the app origin could not be answered\n";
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
