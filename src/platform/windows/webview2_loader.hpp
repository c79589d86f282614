#pragma once

#include <windows.h>

#include <WebView2.h>

#include "common/result.hpp"

namespace ulmaren::platform::windows {

// The loader's entry points, from WebView2Loader.dll in the executable's own
// folder only, so that nothing placed in the current folder or on the PATH is
// loaded in its stead; an error unless a runtime is installed. Looked for
// once per process.
struct WebView2Loader {
  using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  CreateEnvironment create_environment = nullptr;
};

Result<WebView2Loader> load_webview2();

}  // namespace ulmaren::platform::windows
