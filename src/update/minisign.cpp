/*
 * Parses minisign public keys and signatures and checks a package against them with libsodium.
 * Both arrive as a whole minisign file wrapped in a further layer of base64, so parsing first
 * decodes the file, then splits it into lines, then decodes the binary fields inside those lines.
 * The parsers compare each field's length before copying it into a fixed-size array. verify() then
 * works on the parsed values: key ids first, then the signature over the package, then the one
 * over the trusted comment. A package counts as verified only when all three steps pass.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace ulmaren::update::minisign {
namespace {

constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The last index is inclusive, hence the + 1: for " ab" and a newline the indexes are 1 and 2
  // and the length is 2. The second search cannot fail once the first has found something.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Strict standard base64 (with padding, no embedded whitespace).
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Four characters hold at most three bytes. The extra 3 covers a length that is no multiple of
  // four and keeps the buffer non-empty for empty text: 8 characters get 9 bytes of room and need
  // at most 6.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium stops at the first character it cannot use and still reports
  // success. Comparing `end` with the end of the text is what rejects trailing rubbish.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Splits a decoded file into lines, accepting "\n" and "\r\n" endings; a
// final newline is optional, anything but blank lines after `expected` is not.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text,
                                                        std::size_t expected) {
  // The lines are views into `text`, so the decoded file has to outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    // After a final newline `start` equals the size and the loop ends, so that newline adds no
    // empty line.
    start = end + 1;
  }
  // Must come before the search below, which would otherwise start beyond the end of the vector.
  if (lines.size() < expected) return std::nullopt;
  if (std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(expected), lines.end(),
                  [](std::string_view l) { return !l.empty(); })) {
    return std::nullopt;
  }
  lines.resize(expected);
  return lines;
}

// Removes the outer base64 layer. Surrounding whitespace is forgiven here only; the fields inside
// the file are decoded as they stand.
Result<std::string> decode_file(std::string_view file_base64, std::string_view what) {
  auto bytes = decode_base64(trim_space(file_base64));
  if (!bytes) return make_error("invalid " + std::string(what) + ": the text is not valid base64");
  if (std::find(bytes->begin(), bytes->end(), 0) != bytes->end()) {
    return make_error("invalid " + std::string(what) + ": the file holds a NUL byte");
  }
  return std::string(bytes->begin(), bytes->end());
}

// Reads two bytes unchecked, so callers compare the blob's size first.
bool has_algorithm(const std::vector<std::uint8_t>& blob, const std::array<std::uint8_t, 2>& alg) {
  return blob[0] == alg[0] && blob[1] == alg[1];
}

void ensure_sodium() {
  // Idempotent and thread-safe. A failure means no usable randomness, which
  // verification does not need, so it is not fatal here.
  if (sodium_init() < 0) return;
}

}  // namespace

std::string format_key_id(const KeyId& id) {
  // minisign stores the id little-endian and prints it as one hexadecimal
  // number, without leading zeros.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Counts down from the last byte; the decrement inside the test lets the unsigned index reach 0
  // without wrapping. An id of 34 12 followed by zero bytes prints as "1234".
  for (std::size_t i = id.size(); i-- > 0;) {
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 0xF];
  }
  std::size_t first = text.find_first_not_of('0');
  // An id of nothing but zeros still prints one digit.
  return first == std::string::npos ? "0" : text.substr(first);
}

Result<PublicKey> parse_public_key(std::string_view file_base64) {
  auto file = decode_file(file_base64, "public key");
  if (!file) return file.error();
  auto lines = split_lines(*file, 2);
  if (!lines) return make_error("invalid public key: expected a comment line and a key line");
  if (!(*lines)[0].starts_with(kUntrustedPrefix)) {
    return make_error("invalid public key: the first line is not an untrusted comment");
  }
  auto blob = decode_base64((*lines)[1]);
  // The blob is algorithm, key id and key, back to back. Requiring the exact size is what makes
  // the fixed-length copies below stay within it.
  if (!blob || blob->size() != 2 + kKeyIdBytes + kPublicKeyBytes) {
    return make_error("invalid public key: the key line is not a minisign key");
  }
  // A key has just the one algorithm mark; whether the package was hashed before signing is told
  // by the signature.
  if (!has_algorithm(*blob, kAlgEd)) return make_error("invalid public key: unsupported algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), blob->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), blob->data() + 2 + kKeyIdBytes, kPublicKeyBytes);
  return key;
}

Result<Signature> parse_signature(std::string_view file_base64) {
  auto file = decode_file(file_base64, "signature");
  if (!file) return file.error();
  auto lines = split_lines(*file, 4);
  if (!lines) return make_error("invalid signature: expected four lines");
  if (!(*lines)[0].starts_with(kUntrustedPrefix)) {
    return make_error("invalid signature: the first line is not an untrusted comment");
  }
  auto blob = decode_base64((*lines)[1]);
  if (!blob || blob->size() != 2 + kKeyIdBytes + kSignatureBytes) {
    return make_error("invalid signature: the signature line is not a minisign signature");
  }
  Signature signature;
  // This mark decides what verify() feeds to the signature check: the package's hash or the
  // package itself.
  if (has_algorithm(*blob, kAlgPrehashed)) {
    signature.prehashed = true;
  } else if (!has_algorithm(*blob, kAlgEd)) {
    return make_error("invalid signature: unsupported algorithm");
  }
  std::memcpy(signature.key_id.data(), blob->data() + 2, kKeyIdBytes);
  std::memcpy(signature.signature.data(), blob->data() + 2 + kKeyIdBytes, kSignatureBytes);

  if (!(*lines)[2].starts_with(kTrustedPrefix)) {
    return make_error("invalid signature: the third line is not a trusted comment");
  }
  // Kept byte for byte, without trimming, because the global signature covers this text and one
  // changed space would make it fail.
  signature.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));

  auto global = decode_base64((*lines)[3]);
  if (!global || global->size() != kSignatureBytes) {
    return make_error("invalid signature: the global signature line is malformed");
  }
  std::memcpy(signature.global_signature.data(), global->data(), kSignatureBytes);
  return signature;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  ensure_sodium();
  // Without this comparison a package signed with another key would still be refused, but with the
  // message that the signature does not match.
  if (key.key_id != signature.key_id) {
    return make_error(std::string(kDifferentKey), "signature key id " +
                                                     format_key_id(signature.key_id) +
                                                     ", public key id " + format_key_id(key.key_id));
  }

  // Holds sodium's result, where 0 means the signature is valid.
  int checked = 0;
  if (signature.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash_state state;
    // No key is passed, so this is a plain hash. The length given here and to the final call must
    // be the same 64 bytes, as the signature was made over a digest of that size.
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(data.data()),
                              data.size());
    crypto_generichash_final(&state, digest.data(), digest.size());
    checked = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                          key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(),
                                          reinterpret_cast<const unsigned char*>(data.data()),
                                          data.size(), key.key.data());
  }
  if (checked != 0) return make_error("the signature does not match the package");

  // The second signature covers the raw bytes of the first followed by the comment: 64 bytes and a
  // 20-byte comment make an 84-byte message. That ties the comment to this signature, so one
  // copied from another release does not verify.
  std::vector<unsigned char> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    return make_error("the signature's trusted comment does not verify");
  }
  return {};
}

Result<void> verify_detached(std::string_view public_key_base64, std::string_view signature_base64,
                      std::string_view data) {
  // The key is parsed first, so when both texts are malformed the error is about the key.
  auto key = parse_public_key(public_key_base64);
  if (!key) return key.error();
  auto signature = parse_signature(signature_base64);
  if (!signature) return signature.error();
  return verify(*key, *signature, data);
}

}  // namespace ulmaren::update::minisign
