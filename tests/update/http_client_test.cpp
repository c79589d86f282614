/*
 * Runs HttpClient against a local HTTPS server to check certificate trust, redirects, size limits
 * and stopping. Each test sets the routes it needs, makes a client and looks at the result, which
 * is an error when the transfer itself fails and a response otherwise, whatever its HTTP status.
 */
#include "update/http_client.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace ulmaren::update {
namespace {

using Route = testing::HttpsTestServer::Route;

// One server is shared by the whole suite, created before the first test and deleted after the
// last. SetUp clears its request log, so a test that counts requests sees only its own.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::HttpsTestServer(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override { server_->clearRequests(); }

  HttpClient trustingClient() {
    HttpOptions options;
    // The server's certificate verifies only against its own CA, so without this bundle the
    // requests meant to succeed would fail.
    options.ca_bundle = server_->ca_file();
    return HttpClient(options);
  }

  RequestLimits limits_{1 << 20, std::chrono::seconds(10)};
  static testing::HttpsTestServer* server_;
};

testing::HttpsTestServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, SendsTheAcceptHeaderAndReadsStatusAndBody) {
  server_->setRoutes(
      {{"/a", Route{200, "hello", {}, {}, {}}}, {"/gone", Route{410, "gone", {}, {}, {}}}});
  HttpClient http = trustingClient();
  auto a = http.get(server_->url("/a"), "application/json", limits_);
  ASSERT_TRUE(a.ok()) << a.error().message << ": " << a.error().cause;
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "hello");
  auto gone = http.get(server_->url("/gone"), "application/octet-stream", limits_);
  // A 410 still counts as ok: the transfer worked, and judging the status is left to the caller.
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->status, 410);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["accept"], "application/json");
  EXPECT_EQ(requests[1]["accept"], "application/octet-stream");
}

TEST_F(HttpClientTest, CertificateIsVerifiedWithoutTheTestCa) {
  server_->setRoutes({{"/a", Route{200, "hello", {}, {}, {}}}});
  // Default options name no CA bundle, and that is the only difference from the client that
  // fetches the same route successfully in the test above.
  HttpClient http{HttpOptions{}};
  auto a = http.get(server_->url("/a"), "application/json", limits_);
  EXPECT_FALSE(a.ok()) << "a self-signed certificate must not be trusted by default";
}

// A relative redirect is followed to its body, while one that leaves https, for http or a local
// file, ends in an error. The last request shows that the rule also holds for the URL passed in,
// not just for redirect targets.
TEST_F(HttpClientTest, RedirectsStayOnHttps) {
  server_->setRoutes({{"/moved", Route{302, "", {}, {}, "/a"}},
                      {"/a", Route{200, "hello", {}, {}, {}}},
                      {"/downgrade", Route{302, "", {}, {}, "http://127.0.0.1:1/a"}},
                      {"/file", Route{302, "", {}, {}, "file:///etc/passwd"}}});
  HttpClient http = trustingClient();
  auto moved = http.get(server_->url("/moved"), "application/json", limits_);
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_EQ(moved->body, "hello");
  for (const char* path : {"/downgrade", "/file"}) {
    auto refused = http.get(server_->url(path), "application/json", limits_);
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_EQ(refused.error().message, "Unsupported protocol") << path;
  }
  auto plain = http.get("http://127.0.0.1:1/a", "application/json", limits_);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message, "Unsupported protocol");
}

// The limit is inclusive: the 5000-byte body fails against 4096 but passes against exactly 5000.
TEST_F(HttpClientTest, BodiesAreBounded) {
  server_->setRoutes({{"/big", Route{200, std::string(5000, 'b'), {}, {}, {}}}});
  HttpClient http = trustingClient();
  auto big = http.get(server_->url("/big"), "application/octet-stream",
                      RequestLimits{4096, std::chrono::seconds(10)});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "the response is larger than 4096 bytes");
  auto fits = http.get(server_->url("/big"), "application/octet-stream",
                       RequestLimits{5000, std::chrono::seconds(10)});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->body.size(), 5000u);
}

TEST_F(HttpClientTest, AStopRequestAbortsTheTransfer) {
  server_->setRoutes({{"/a", Route{200, "hello", {}, {}, {}}}});
  std::stop_source stop;
  // Stopping before the request begins keeps the test free of timing, since the token is already
  // set when get receives it.
  stop.request_stop();
  auto a = trustingClient().get(server_->url("/a"), "application/json", limits_, stop.get_token());
  EXPECT_FALSE(a.ok());
}

}  // namespace
}  // namespace ulmaren::update
