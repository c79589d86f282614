#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ulmaren::update::minisign {

// The minisign file formats, as far as verification needs them.
inline constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedPrefix = "trusted comment: ";
inline constexpr std::array<std::uint8_t, 2> kAlgEd = {'E', 'd'};  // Ed25519 over the bytes
inline constexpr std::array<std::uint8_t, 2> kAlgPrehashed = {'E',
                                                              'D'};  // over BLAKE2b-512 of them
inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, kPublicKeyBytes> key{};
};

struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<std::uint8_t, kSignatureBytes> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, kSignatureBytes> global_signature{};
};

// `file_base64` is the standard base64 of a whole minisign public-key file:
// an untrusted comment line, then the key line.
Result<PublicKey> parse_public_key(std::string_view file_base64);

// `file_base64` is the standard base64 of a whole minisign signature file:
// untrusted comment, signature line, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view file_base64);

// Key id, the signature over `data` (or its BLAKE2b-512 hash), then the global
// signature over the signature and the trusted comment. All must hold.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

// Parses both and verifies; what the update flow calls.
Result<void> verify_detached(std::string_view public_key_base64, std::string_view signature_base64,
                      std::string_view data);

// The key id as minisign prints it (upper-case hex, no leading zeros).
std::string format_key_id(const KeyId& id);

}  // namespace ulmaren::update::minisign
