#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ulmaren::update::testing {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Runs a command (no shell) in `cwd`, output to the test's stderr; returns
// its exit status.
int run(const std::vector<std::string>& argv, const fs::path& cwd = {});
// Runs a command and returns what it printed on standard output (its exit
// status in `status`).
std::string capture(const std::vector<std::string>& argv, int* status = nullptr);

std::string readFile(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);
std::string base64(const std::string& bytes);

// A minisign key pair made by the minisign command itself.
struct MinisignKey {
  fs::path public_file;
  fs::path secret_file;
  std::string public_base64;  // the public-key file as the build setting holds it
};
MinisignKey makeMinisignKey(const fs::path& dir, const std::string& name);

// Signs `file` with minisign; `legacy` gives the old Ed signature, otherwise
// the pre-hashed ED one. Returns the signature file's bytes.
std::string signFile(const MinisignKey& key, const fs::path& file, bool legacy,
                     const std::string& trusted_comment = "ulmaren test package");

// A long-running helper process that announces itself with its first line
// of output (a port, a display number). Ended when the owner goes.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  // Starts `argv` and returns its first line of output (without the newline).
  std::string start(const std::vector<std::string>& argv);

 private:
  pid_t pid_ = -1;
};

// An X server of the test's own (Xvfb picks a free display itself, so
// parallel tests never race for one); sets DISPLAY while it lives.
class PrivateXServer {
 public:
  PrivateXServer();
  const std::string& display() const { return display_; }

 private:
  BackgroundProcess xvfb_;
  std::string display_;
};

// The loopback HTTPS server of https_test_server.js with a certificate made
// for it by openssl; the client trusts it through `ca_file()`.
class HttpsTestServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::optional<fs::path> body_file;
    std::map<std::string, std::string> headers;
    std::string location;
  };

  HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;


  std::string url(const std::string& path) const;
  const fs::path& ca_file() const { return cert_; }
  void setRoutes(const std::map<std::string, Route>& routes);
  // Every request so far: {"path", "url", "accept"}.
  std::vector<nlohmann::json> requests() const;
  void clearRequests();

 private:
  ScratchDir dir_;
  fs::path cert_;
  fs::path routes_;
  fs::path log_;
  BackgroundProcess node_;
  int port_ = 0;
};

}  // namespace ulmaren::update::testing
