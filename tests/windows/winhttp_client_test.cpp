// The WinHTTP backend against the loopback HTTPS test server, run under Wine
// by winhttp_client_test.sh, which starts the server and passes:
//   ULMAREN_TEST_BASE       https://127.0.0.1:<port>
//   ULMAREN_TEST_CA         the server's certificate (a PEM file)
//   ULMAREN_TEST_OTHER_CA   a certificate that did not sign the server's
//   ULMAREN_TEST_LOG        the server's request log (one JSON line each)
// Verification is never switched off: the test CA is trusted through the
// client's bundle option, exactly as the libcurl backend's tests do.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scratch_folder.hpp"
#include "update/http_client.hpp"

namespace ulmaren::update {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set: run through winhttp_client_test.sh");
  return value;
}

std::string url(const std::string& path) { return env("ULMAREN_TEST_BASE") + path; }

std::vector<nlohmann::json> logged_requests() {
  std::vector<nlohmann::json> requests;
  std::istringstream lines(windows_test::read_file(env("ULMAREN_TEST_LOG")));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) requests.push_back(nlohmann::json::parse(line));
  }
  return requests;
}

HttpClient client_trusting(const std::string& ca_variable) {
  HttpOptions options;
  options.ca_bundle = std::filesystem::path(env(ca_variable.c_str()));
  options.user_agent = "Ulmaren/1.0.3";
  return HttpClient(options);
}

const RequestLimits kLimits{1 << 20, std::chrono::seconds(30)};

TEST(WinHttpClient, FetchesTheManifestWithTheAcceptHeader) {
  const auto before = logged_requests().size();
  auto manifest = client_trusting("ULMAREN_TEST_CA").get(url("/updates/latest.json"), "application/json", kLimits);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message << ": " << manifest.error().cause;
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(nlohmann::json::parse(manifest->body).at("version"), "1.0.4");
  auto package = client_trusting("ULMAREN_TEST_CA").get(url("/gone"), "application/octet-stream", kLimits);
  ASSERT_TRUE(package.ok());
  EXPECT_EQ(package->status, 410);
  EXPECT_EQ(package->body, "gone");

  const auto requests = logged_requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before]["path"], "/updates/latest.json");
  EXPECT_EQ(requests[before]["accept"], "application/json");
  EXPECT_EQ(requests[before + 1]["accept"], "application/octet-stream");
}

TEST(WinHttpClient, CertificatesAreVerified) {
  // The system's store does not know the test server. Windows reports the
  // refused certificate as such; Wine ends the handshake as a channel error.
  auto unknown = HttpClient(HttpOptions{}).get(url("/updates/latest.json"), "application/json", kLimits);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().message == "SSL peer certificate or SSH remote key was not OK" ||
              unknown.error().message == "SSL connect error")
      << unknown.error().message;
  // A bundle that holds another certificate replaces the system's roots: the
  // server's certificate does not chain to it.
  auto other = client_trusting("ULMAREN_TEST_OTHER_CA").get(url("/updates/latest.json"), "application/json", kLimits);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "SSL peer certificate or SSH remote key was not OK");
}

TEST(WinHttpClient, RedirectsStayOnHttpsAndAreBounded) {
  HttpClient http = client_trusting("ULMAREN_TEST_CA");
  auto moved = http.get(url("/moved"), "application/json", kLimits);
  ASSERT_TRUE(moved.ok()) << moved.error().message << ": " << moved.error().cause;
  EXPECT_EQ(nlohmann::json::parse(moved->body).at("version"), "1.0.4");

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/downgrade", "Unsupported protocol"},
      {"/file", "Unsupported protocol"},
      {"/loop", "Number of redirects hit maximum amount"},
  };
  for (const auto& c : cases) {
    auto refused = http.get(url(c.path), "application/json", kLimits);
    ASSERT_FALSE(refused.ok()) << c.path;
    EXPECT_EQ(refused.error().message, c.error) << c.path;
  }
  auto plain = http.get("http://127.0.0.1:1/a", "application/json", kLimits);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message, "Unsupported protocol");
}

TEST(WinHttpClient, BodiesAreBounded) {
  HttpClient http = client_trusting("ULMAREN_TEST_CA");
  auto big = http.get(url("/big"), "application/octet-stream", RequestLimits{4096, std::chrono::seconds(30)});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "the response is larger than 4096 bytes");
  auto fits = http.get(url("/big"), "application/octet-stream", RequestLimits{5000, std::chrono::seconds(30)});
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  EXPECT_EQ(fits->body, std::string(5000, 'b'));
}

TEST(WinHttpClient, FailuresCarryLibcurlsTexts) {
  HttpClient http = client_trusting("ULMAREN_TEST_CA");
  // Nothing listens on port 1.
  auto refused = http.get("https://127.0.0.1:1/latest.json", "application/json", kLimits);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Couldn't connect to server");
  std::stop_source stop;
  stop.request_stop();
  auto stopped = http.get(url("/updates/latest.json"), "application/json", kLimits, stop.get_token());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, "Operation was aborted by an application callback");
}

}  // namespace
}  // namespace ulmaren::update
