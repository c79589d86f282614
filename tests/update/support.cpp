/*
 * Helpers for files, base64 and minisign keys and signatures. The minisign ones build a command
 * line, hand it to run, and read the resulting file back as bytes.
 */
#include "support.hpp"

#include <sodium.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ulmaren::update::testing {

std::string readFile(const fs::path& path) {
  // Binary mode keeps archives and signatures free of newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string base64(const std::string& bytes) {
  // The length macro counts the terminating NUL that libsodium writes: three bytes give 4
  // characters and a size of 5, cut back to 4 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

MinisignKey makeMinisignKey(const fs::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  // -W makes a key without a password, so neither this command nor later signing has to ask for
  // one.
  if (run({"minisign", "-G", "-W", "-p", key.public_file.string(), "-s",
           key.secret_file.string()}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  // Encodes the whole file, its comment line included, not just the key line.
  key.public_base64 = base64(readFile(key.public_file));
  return key;
}

std::string signFile(const MinisignKey& key, const fs::path& file, bool legacy,
                     const std::string& trusted_comment) {
  fs::path signature = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",           "-s", key.secret_file.string(),
                                   "-m",       file.string(),  "-x", signature.string(),
                                   "-t",       trusted_comment};
  // Position 2 is right after -S, ahead of the options that take a value, so no option is parted
  // from its value.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
  return readFile(signature);
}

}  // namespace ulmaren::update::testing
