#pragma once

// The common part of every object the stand-in hands out: IUnknown with
// references counted in the registry (record.hpp), and the handlers the host
// subscribes to events.

#include <windows.h>

#include <WebView2.h>

#include <string>
#include <vector>

#include "record.hpp"

namespace stand_in {

std::string interface_name(REFIID iid);

// Objects are never deleted: a host that releases one too often, or uses one
// after its last release, shows in the record instead of crashing the run.
template <typename Interface, const IID&... kIids>
class ComObject : public Interface {
 public:
  explicit ComObject(const char* type) : id_(register_object(type)), type_(type) {}
  virtual ~ComObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || ((iid == kIids) || ...)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    record({{"call", std::string(type_) + "::QueryInterface"}, {"missing", interface_name(iid)}});
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return add_reference(id_); }
  ULONG STDMETHODCALLTYPE Release() override { return release_reference(id_); }

  // One reference for the host, through an out parameter.
  template <typename Out>
  HRESULT hand_out(Out** out) {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  const char* type() const { return type_; }

 private:
  const int id_;
  const char* const type_;
};

// The handlers of one object's events. The stand-in holds a reference to each
// until it is removed or the controller closes, as the runtime does.
class Handlers {
 public:
  HRESULT add(const char* event, IUnknown* handler, EventRegistrationToken* token);
  HRESULT remove(const char* event, EventRegistrationToken token);
  void release_all();
  bool any(const char* event) const;

  // Calls every handler of `event` in the order they were added; the
  // handler's own failure is recorded and does not stop the others.
  template <typename Handler, typename... Args>
  void raise(const char* event, Args... args) {
    std::vector<IUnknown*> current;
    for (const auto& entry : entries_) {
      if (entry.event == event) {
        entry.handler->AddRef();
        current.push_back(entry.handler);
      }
    }
    for (IUnknown* handler : current) {
      const HRESULT result = static_cast<Handler*>(handler)->Invoke(args...);
      if (FAILED(result)) record({{"handler_failed", event}, {"result", hresult_text(result)}});
      handler->Release();
    }
  }

 private:
  struct Entry {
    std::string event;
    INT64 token;
    IUnknown* handler;
  };
  std::vector<Entry> entries_;
  INT64 next_token_ = 1;
};

}  // namespace stand_in
