/*
 * Ties COM lifetimes to C++ scopes. ComPtr and CoString release what they hold when they go out of
 * scope, and both offer their raw slot to calls that return through an out parameter.
 * make_handler() wraps a callable in an object that starts with one reference, owned by the
 * returned ComPtr; a receiver that keeps the handler adds its own.
 */
#pragma once

// The few COM helpers the WebView2 host needs: an owning pointer, a string
// the web view allocated, a handler object around a function, and the text
// of an HRESULT.

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "platform/windows/win_text.hpp"

namespace ulmaren::platform::windows {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(ComPtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = other.ptr_;
      other.ptr_ = nullptr;
    }
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  // Releases the old object first, because the callee overwrites the slot. What is written must
  // already carry a reference for this pointer to own.
  T** put() {
    reset();
    return &ptr_;
  }
  explicit operator bool() const { return ptr_ != nullptr; }
  void reset() {
    if (ptr_ != nullptr) ptr_->Release();
    ptr_ = nullptr;
  }
  // Adds a reference of its own, so the caller keeps the one it had; put() is the way to take over
  // an existing one.
  void attach(T* ptr) {
    reset();
    ptr_ = ptr;
    if (ptr_ != nullptr) ptr_->AddRef();
  }
  template <typename U>
  bool query(const IID& iid, ComPtr<U>& out) const {
    // QueryInterface has already added the reference that `out` then owns. On a null pointer the
    // test stops early and `out` keeps what it held.
    return ptr_ != nullptr && SUCCEEDED(ptr_->QueryInterface(iid, reinterpret_cast<void**>(out.put())));
  }

 private:
  T* ptr_ = nullptr;
};

// A string the web view allocated, freed with CoTaskMemFree.
struct CoString {
  LPWSTR text = nullptr;
  CoString() = default;
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  ~CoString() {
    if (text != nullptr) ::CoTaskMemFree(text);
  }
  std::string utf8() const { return text != nullptr ? shown_text(text) : std::string(); }
};

// One COM handler object around a function; the web view holds its reference.
template <typename Interface, const IID& kIid, typename Signature>
class Handler;

// Matches the type of the interface's Invoke and takes its parameter list apart, so one template
// fits event handlers with different arguments. An Invoke of another shape finds only the
// undefined primary template and does not compile.
template <typename Interface, const IID& kIid, typename... Args>
class Handler<Interface, kIid, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final : public Interface {
 public:
  template <typename F>
  explicit Handler(F function) : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == kIid) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  std::function<HRESULT(Args...)> function_;
  std::atomic<ULONG> references_{1};
};

template <typename Interface, const IID& kIid, typename F>
ComPtr<Interface> make_handler(F function) {
  ComPtr<Interface> handler;
  *handler.put() = new Handler<Interface, kIid, decltype(&Interface::Invoke)>(std::move(function));
  return handler;
}

inline std::string describe(HRESULT result) {
  // "0x", eight digits and the terminator need 11 characters. An access-denied result ends in
  // "(0x80070005)".
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(result));
  return system_message(static_cast<DWORD>(result)) + " (" + hex + ")";
}

}  // namespace ulmaren::platform::windows
