#include "platform/windows/web_view_start.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ulmaren::platform::windows {
namespace {

// The SDK's advice: a creation that fails with anything but this is tried
// once more, from a new environment. This one means another program runs
// the same data folder with other options, which trying again cannot mend.
const HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
constexpr int kAttempts = 2;

struct Creation;
void create_environment(const std::shared_ptr<Creation>& creation);
void create_controller(const std::shared_ptr<Creation>& creation);

struct Creation final : WebViewStart, std::enable_shared_from_this<Creation> {
  Creation(const WebView2Loader& l, std::filesystem::path folder, std::function<void(Result<WebViewParts>)> d)
      : loader(l), data_folder(std::move(folder)), done(std::move(d)) {}
  void place_in(HWND placed) override {
    window = placed;
    if (done && parts.environment) create_controller(shared_from_this());
  }
  void abandon() override {
    done = nullptr;
    parts = {};
  }
  // Hands the outcome over once; nothing after an abandon.
  void finish(Result<WebViewParts> outcome) {
    if (!done) return;
    auto deliver = std::move(done);
    done = nullptr;
    deliver(std::move(outcome));
  }
  // A failed step: the whole creation again while attempts are left and
  // the failure is one that may pass, or else the failure is the outcome.
  void failed(HRESULT result, const std::string& what) {
    parts = {};
    if (result != kInvalidState && attempts < kAttempts) {
      create_environment(shared_from_this());
      return;
    }
    finish(make_error(what + describe(result)));
  }
  const WebView2Loader loader;
  const std::filesystem::path data_folder;
  int attempts = 0;
  HWND window = nullptr;
  std::function<void(Result<WebViewParts>)> done;
  WebViewParts parts;
};

HRESULT on_controller(const std::shared_ptr<Creation>& creation, HRESULT result, ICoreWebView2Controller* controller) {
  if (!creation->done) return S_OK;
  if (FAILED(result) || controller == nullptr) {
    creation->failed(FAILED(result) ? result : E_POINTER, "cannot create the web view: ");
    return S_OK;
  }
  creation->parts.controller.attach(controller);
  const HRESULT got = controller->get_CoreWebView2(creation->parts.web_view.put());
  if (FAILED(got) || !creation->parts.web_view) {
    controller->Close();
    creation->parts = {};
    creation->finish(make_error("the web view did not come up: " + describe(FAILED(got) ? got : E_POINTER)));
    return S_OK;
  }
  creation->finish(std::move(creation->parts));
  return S_OK;
}

HRESULT on_environment(const std::shared_ptr<Creation>& creation, HRESULT result,
                       ICoreWebView2Environment* environment) {
  if (!creation->done) return S_OK;
  if (FAILED(result) || environment == nullptr) {
    creation->failed(FAILED(result) ? result : E_POINTER, "cannot start the web view: ");
    return S_OK;
  }
  creation->parts.environment.attach(environment);
  if (creation->window != nullptr) create_controller(creation);
  return S_OK;
}

void create_environment(const std::shared_ptr<Creation>& creation) {
  ++creation->attempts;
  const HRESULT started = creation->loader.create_environment(
      nullptr, creation->data_folder.c_str(), nullptr,
      make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                   IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [creation](HRESULT result, ICoreWebView2Environment* environment) {
            return on_environment(creation, result, environment);
          })
          .get());
  if (FAILED(started)) creation->failed(started, "cannot start the web view: ");
}

void create_controller(const std::shared_ptr<Creation>& creation) {
  const HRESULT started = creation->parts.environment->CreateCoreWebView2Controller(
      creation->window,
      make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
          [creation](HRESULT done, ICoreWebView2Controller* controller) {
            return on_controller(creation, done, controller);
          })
          .get());
  if (FAILED(started)) creation->failed(started, "cannot create the web view: ");
}

}  // namespace

Result<std::shared_ptr<WebViewStart>> start_web_view(const WebView2Loader& loader,
                                                     const std::filesystem::path& data_folder,
                                                     std::function<void(Result<WebViewParts>)> done) {
  std::error_code error;
  std::filesystem::create_directories(data_folder, error);
  if (error) return make_error("cannot create the web view's data folder: " + error.message());
  std::optional<Error> refused;
  auto creation = std::make_shared<Creation>(loader, data_folder, [&refused](Result<WebViewParts> parts) {
    if (!parts) refused = parts.error();
  });
  // A refusal at once, on every attempt, is the caller's error now; a later
  // outcome goes to `done`.
  create_environment(creation);
  if (refused) return *refused;
  creation->done = std::move(done);
  return std::shared_ptr<WebViewStart>(creation);
}

void configure_web_view(const WebViewParts& parts, COREWEBVIEW2_COLOR background) {
  // Each of these only trims the browser's chrome: one the runtime refuses
  // leaves a working, if less tidy, window.
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(parts.web_view->get_Settings(settings.put())) && settings) {
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
#ifdef NDEBUG
    // Debug builds keep the developer tools, which WebView2 enables by default.
    settings->put_AreDevToolsEnabled(FALSE);
#endif
    ComPtr<ICoreWebView2Settings3> keys;
    // Each group of later settings has its own interface; a runtime that lacks one skips that
    // group and still gets the rest.
    if (settings.query(IID_ICoreWebView2Settings3, keys)) keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    ComPtr<ICoreWebView2Settings4> autofill;
    if (settings.query(IID_ICoreWebView2Settings4, autofill)) {
      autofill->put_IsPasswordAutosaveEnabled(FALSE);
      autofill->put_IsGeneralAutofillEnabled(FALSE);
    }
    ComPtr<ICoreWebView2Settings5> pinch;
    // Pinch zoom is a setting of its own, which turning off the zoom control above does not cover.
    if (settings.query(IID_ICoreWebView2Settings5, pinch)) pinch->put_IsPinchZoomEnabled(FALSE);
    ComPtr<ICoreWebView2Settings6> swipe;
    if (settings.query(IID_ICoreWebView2Settings6, swipe)) swipe->put_IsSwipeNavigationEnabled(FALSE);
  }
  ComPtr<ICoreWebView2Controller2> colours;
  // This colour shows until the page paints its own background. WebView2 accepts only fully opaque
  // or fully transparent here; the host passes alpha 255.
  if (parts.controller.query(IID_ICoreWebView2Controller2, colours)) colours->put_DefaultBackgroundColor(background);
  ComPtr<ICoreWebView2Controller4> drops;
  if (parts.controller.query(IID_ICoreWebView2Controller4, drops)) drops->put_AllowExternalDrop(FALSE);
}

}  // namespace ulmaren::platform::windows
