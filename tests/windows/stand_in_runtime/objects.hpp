#pragma once

// The runtime's objects as the host sees them: environment, controller, web
// view, settings, and the arguments of the events the stand-in raises.

#include <windows.h>

#include <WebView2.h>

#include <map>
#include <string>

#include "com_object.hpp"
#include "playback.hpp"

namespace stand_in {

class Controller;
// Declared only, which is enough for the reference web_view() returns; code that calls its members
// includes web_view.hpp as well, as playback.cpp does.
class WebView;

class Environment final
    : public ComObject<ICoreWebView2Environment5, IID_ICoreWebView2Environment, IID_ICoreWebView2Environment2,
                       IID_ICoreWebView2Environment3, IID_ICoreWebView2Environment4, IID_ICoreWebView2Environment5> {
 public:
  Environment() : ComObject("Environment") {}
  // The data folder the host asked for; a browser process of an earlier
  // program that still holds it is recorded as an error.
  void start_browser_process(const std::wstring& data_folder);
  // The controller has closed: the browser process ends as the scenario's
  // "browser_exit" says, and holds the data folder until then.
  void end_browser_process();
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override;
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override;
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* h,
                                                           EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE CreateWebResourceRequest(LPCWSTR, LPCWSTR, IStream*, LPCWSTR,
                                                     ICoreWebView2WebResourceRequest**) override {
    return unsupported("Environment::CreateWebResourceRequest");
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2CompositionController(
      HWND, ICoreWebView2CreateCoreWebView2CompositionControllerCompletedHandler*) override {
    return unsupported("Environment::CreateCoreWebView2CompositionController");
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2PointerInfo(ICoreWebView2PointerInfo**) override {
    return unsupported("Environment::CreateCoreWebView2PointerInfo");
  }
  HRESULT STDMETHODCALLTYPE GetAutomationProviderForWindow(HWND, IUnknown**) override {
    return unsupported("Environment::GetAutomationProviderForWindow");
  }
  HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* h,
                                                     EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken token) override;

 private:
  void hold_data_folder(long long until_wall_ms);
  void release_data_folder();

  Handlers handlers_;
  std::wstring held_marker_;
  bool ending_ = false;
};

// Each settings interface derives from the one before it, so overriding the methods of
// ICoreWebView2Settings6 covers the older ones too. The ids still have to be listed one by one,
// since C++ inheritance does not tell QueryInterface about them.
class Settings final
    : public ComObject<ICoreWebView2Settings6, IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2,
                       IID_ICoreWebView2Settings3, IID_ICoreWebView2Settings4, IID_ICoreWebView2Settings5,
                       IID_ICoreWebView2Settings6> {
 public:
  Settings() : ComObject("Settings") {}
// Makes the getter and setter of one BOOL setting. #Name turns the argument into the key, so both
// use the same one: IsScriptEnabled gives get_IsScriptEnabled, which reads get("IsScriptEnabled"),
// and put_IsScriptEnabled, which calls put("IsScriptEnabled", value). The setter passes on the
// HRESULT of put(); the getter can give only E_POINTER or S_OK.
#define STAND_IN_SETTING(Name)                                                   \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {                   \
    if (value == nullptr) return E_POINTER;                                      \
    *value = get(#Name);                                                         \
    return S_OK;                                                                 \
  }                                                                              \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override { return put(#Name, value); }
  // The names must match the interface's methods exactly, or `override` fails to compile; leaving
  // one out would make Settings abstract.
  STAND_IN_SETTING(IsScriptEnabled)
  STAND_IN_SETTING(IsWebMessageEnabled)
  STAND_IN_SETTING(AreDefaultScriptDialogsEnabled)
  STAND_IN_SETTING(IsStatusBarEnabled)
  STAND_IN_SETTING(AreDevToolsEnabled)
  STAND_IN_SETTING(AreDefaultContextMenusEnabled)
  STAND_IN_SETTING(AreHostObjectsAllowed)
  STAND_IN_SETTING(IsZoomControlEnabled)
  STAND_IN_SETTING(IsBuiltInErrorPageEnabled)
  STAND_IN_SETTING(AreBrowserAcceleratorKeysEnabled)
  STAND_IN_SETTING(IsPasswordAutosaveEnabled)
  STAND_IN_SETTING(IsGeneralAutofillEnabled)
  STAND_IN_SETTING(IsPinchZoomEnabled)
  STAND_IN_SETTING(IsSwipeNavigationEnabled)
#undef STAND_IN_SETTING
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override;
  // A string, so neither the macro nor values_, which are made for BOOLs, can serve it.
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override;

 private:
  // Every setting starts on, as the header documents, except the two
  // autofill ones, whose documented default is off for password autosave.
  BOOL get(const char* name) const;
  HRESULT put(const char* name, BOOL value);
  // Keyed by the setting's name without get_ or put_. get() is const and so cannot use operator[],
  // which would insert a missing key.
  std::map<std::string, BOOL> values_;
};

class Controller final
    : public ComObject<ICoreWebView2Controller2, IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2> {
 public:
  Controller() : ComObject("Controller") {}
  // Makes the web view's own child window in `parent`.
  void attach(HWND parent);
  bool closed() const { return closed_; }
  // Null at first. A probe tests for that before comparing it with GetFocus(), which is also null
  // when no window of the thread has the focus; two nulls would otherwise count as focus in the
  // web view.
  HWND child() const { return child_; }
  RECT bounds() const { return bounds_; }
  // A reference to the controller's own store, not a copy, so changes made through it take effect
  // here.
  Handlers& handlers() { return handlers_; }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override;
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override;
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) override;
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) override;
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* h,
                                                  EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override;
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler* h,
                                                   EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler* h,
                                         EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler* h,
                                          EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                                      EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override;
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override;
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override;
  HRESULT STDMETHODCALLTYPE Close() override;
  // By the COM rule the pointer handed out carries a reference, which the caller must release.
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) override;
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* colour) override;
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR colour) override;

 private:
  HWND parent_ = nullptr;
  HWND child_ = nullptr;
  RECT bounds_{};
  // BOOL, not bool, the type that the visibility methods of the interface use.
  BOOL visible_ = TRUE;
  double zoom_ = 1.0;
  // The struct's order is alpha, red, green, blue, so this is opaque white; the first 255 is the
  // alpha.
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
  bool closed_ = false;
  Handlers handlers_;
};

// References, so callers have no null to check. create_environment takes the address of this one
// and holds a reference of its own around the handler's Invoke; a host that wants to keep the
// object adds another.
Environment& environment();
Settings& settings();
Controller& controller();
// run_step calls this before it looks at the kind of step, so it is reached even for steps that
// concern only the window.
WebView& web_view();

}  // namespace stand_in
