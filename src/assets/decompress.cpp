#include "assets/decompress.hpp"

#include <brotli/decode.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

namespace ulmaren::assets {
namespace {

// The decoder's working memory (its state, Huffman tables and a ring buffer as
// large as the file's window) comes from a block kept per thread and reused by
// every request. Allocating it afresh each time made the C library hand the
// memory back to the kernel after each request and fault it in again on the
// next, which cost more than the decoding itself.
class DecoderArena {
 public:
  static void* allocate(void* opaque, std::size_t size) {
    return static_cast<DecoderArena*>(opaque)->take(size);
  }
  static void release(void* opaque, void* pointer) {
    static_cast<DecoderArena*>(opaque)->give_back(pointer);
  }

  // Called once the decoder is gone: the next request starts from the
  // beginning, in a block large enough for everything this one needed.
  void reset() {
    if (wanted_ > capacity_ && wanted_ <= kMaxRetained) {
      block_ = std::make_unique_for_overwrite<std::byte[]>(wanted_);
      capacity_ = wanted_;
    }
    used_ = 0;
    wanted_ = 0;
  }

 private:
  static constexpr std::size_t kAlignment = alignof(std::max_align_t);
  // A file's window is at most its own size rounded up; anything beyond this
  // is served from plain malloc instead of being kept for the thread's lifetime.
  static constexpr std::size_t kMaxRetained = std::size_t{8} << 20;

  void* take(std::size_t size) {
    const std::size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
    wanted_ += rounded;
    if (block_ && capacity_ - used_ >= rounded) {
      void* pointer = block_.get() + used_;
      used_ += rounded;
      return pointer;
    }
    return std::malloc(size);
  }

  void give_back(void* pointer) {
    const auto* byte = static_cast<const std::byte*>(pointer);
    const std::less_equal<const std::byte*> not_after;
    const std::less<const std::byte*> before;
    const bool in_block =
        block_ && not_after(block_.get(), byte) && before(byte, block_.get() + capacity_);
    if (!in_block) std::free(pointer);
  }

  std::unique_ptr<std::byte[]> block_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::size_t wanted_ = 0;
};

}  // namespace

bool decompress_entry(const AssetEntry& entry, std::string& body) {
  if (entry.size > kMaxAssetSize) return false;
  body.resize(entry.size);

  thread_local DecoderArena arena;
  BrotliDecoderState* decoder =
      BrotliDecoderCreateInstance(&DecoderArena::allocate, &DecoderArena::release, &arena);
  if (decoder == nullptr) return false;
  std::size_t available_in = entry.compressed.size();
  const std::uint8_t* next_in = entry.compressed.data();
  std::size_t available_out = body.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(body.data());
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(
      decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
  BrotliDecoderDestroyInstance(decoder);
  arena.reset();
  // Exactly the recorded length, and the stream ends where the entry does.
  return result == BROTLI_DECODER_RESULT_SUCCESS && available_out == 0 && available_in == 0;
}

}  // namespace ulmaren::assets
