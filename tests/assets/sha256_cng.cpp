// The independent hash on Windows: the system's own SHA-256 (CNG), which
// shares no code with libsodium.
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "test_support.hpp"

namespace ulmaren::assets::testing {

// Returns the digest as 32 raw bytes rather than hex, which is the form base64() in the test
// support encodes. Both failures throw, so a caller never receives the zero-filled buffer as if it
// were a digest.
std::string independent_sha256(std::string_view bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    throw std::runtime_error("no SHA-256 provider");
  }
  std::string digest(32, '\0');
  const NTSTATUS status = BCryptHash(algorithm, nullptr, 0,
                                     reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                     static_cast<ULONG>(bytes.size()),
                                     reinterpret_cast<PUCHAR>(digest.data()),
                                     static_cast<ULONG>(digest.size()));
  // Closed before the status is examined, because the throw below would otherwise leave the
  // provider handle open.
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(status)) throw std::runtime_error("BCryptHash failed");
  return digest;
}

}  // namespace ulmaren::assets::testing
