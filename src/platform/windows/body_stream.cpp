/*
 * Serves a string held in memory as a COM stream that can be read and sought but not written.
 * make_body_stream() builds the object, gives it a free-threaded marshaller and returns it with
 * one reference. Read, Seek and Clone share a position that the mutex guards; the body is const,
 * so reading it needs no lock.
 */
#include "platform/windows/body_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

namespace ulmaren::platform::windows {
namespace {

class BodyStream final : public IStream {
 public:
  explicit BodyStream(std::string body) : body_(std::move(body)) {}

  // The free-threaded marshaller keeps the runtime's thread from calling
  // back through the window's apartment for every read.
  bool make_agile() {
    return SUCCEEDED(::CoCreateFreeThreadedMarshaler(static_cast<IStream*>(this), marshaller_.put()));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream) {
      *out = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    // The inner object answers for IMarshal, but it was created with this stream as its outer
    // object, so the reference handed out counts on the stream.
    if (iid == IID_IMarshal && marshaller_) return marshaller_->QueryInterface(iid, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE Read(void* into, ULONG wanted, ULONG* got) override {
    if (into == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mutex_);
    // position_ never exceeds the body's size, so the subtraction cannot wrap. With 10 bytes,
    // position 8 and 4 wanted, 2 are copied, the position becomes 10 and S_FALSE reports the short
    // read.
    const std::size_t count = std::min<std::size_t>(wanted, body_.size() - position_);
    std::memcpy(into, body_.data() + position_, count);
    position_ += count;
    if (got != nullptr) *got = static_cast<ULONG>(count);
    return count == wanted ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }

  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) override {
    std::lock_guard lock(mutex_);
    long long base = 0;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<long long>(position_); break;
      case STREAM_SEEK_END: base = static_cast<long long>(body_.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    // Computed signed, so that a move before the start shows as negative and is refused with the
    // position unchanged. In a body of 10 bytes, -4 from the end gives 6; 20 more from there gives
    // 26, which is cut to 10.
    const long long target = base + move.QuadPart;
    if (target < 0) return STG_E_INVALIDFUNCTION;
    // Past the end reads nothing, as with any stream.
    position_ = std::min(static_cast<std::size_t>(target), body_.size());
    if (now != nullptr) now->QuadPart = position_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    *stat = {};
    // The name stays null from the clearing above whatever flag the caller passed, so there is no
    // string for it to free.
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = body_.size();
    stat->grfMode = STGM_READ;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
    if (out == nullptr) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    // The clone gets its own copy of the bytes and its own position, which starts where this one
    // stands and then moves independently.
    auto copy = make_body_stream(body_);
    if (!copy) return E_OUTOFMEMORY;
    std::lock_guard lock(mutex_);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<long long>(position_);
    copy->Seek(at, STREAM_SEEK_SET, nullptr);
    *out = copy.get();
    (*out)->AddRef();
    return S_OK;
  }

  // A read-only stream of fixed size.
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }

 private:
  // Private, so that the object can only be made on the heap and ends through Release().
  ~BodyStream() = default;

  const std::string body_;
  std::mutex mutex_;
  std::size_t position_ = 0;
  ComPtr<IUnknown> marshaller_;
  // Starts at 1 for the creator; make_body_stream() hands that reference to its ComPtr without
  // another AddRef.
  std::atomic<ULONG> references_{1};
};

}  // namespace

ComPtr<IStream> make_body_stream(std::string body) {
  ComPtr<IStream> stream;
  auto* made = new BodyStream(std::move(body));
  *stream.put() = made;
  // Without the marshaller the stream is given up: reset() drops the only reference, which deletes
  // it and leaves the null result that callers test for.
  if (!made->make_agile()) stream.reset();
  return stream;
}

}  // namespace ulmaren::platform::windows
