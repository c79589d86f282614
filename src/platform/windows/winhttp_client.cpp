// HTTPS for the self-update on Windows: WinHTTP, the system's client, with
// the system's certificate store. Behaves like the libcurl backend of the
// Linux build: the same schemes, redirect rules, size and time limits, and
// the same failure texts (update/http_rules.hpp).

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/path_text.hpp"
#include "platform/windows/win_text.hpp"
#include "update/http_client.hpp"
#include "update/http_rules.hpp"

namespace ulmaren::update {
namespace {

using platform::windows::from_wide;
using platform::windows::system_message;
using platform::windows::to_wide;
using Clock = std::chrono::steady_clock;

// Bytes per second below which a transfer counts as stalled, as libcurl's
// low-speed limit in the Linux backend.
constexpr std::size_t kLowSpeedBytesPerSecond = 1024;

// Sole owner of a WinHTTP handle. Copying is deleted because two owners would close the same
// handle twice.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Closes the handle held before taking the new one, so that a session can be opened again with
  // other settings.
  void reset(HINTERNET handle) {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HINTERNET handle_ = nullptr;
};

// Frees the context on each return path; its member is filled through its address by the query.
struct CertContext {
  PCCERT_CONTEXT context = nullptr;
  ~CertContext() {
    if (context != nullptr) ::CertFreeCertificateContext(context);
  }
};

// Closes the store with flag 0, which lets certificates still in use elsewhere outlive it.
struct CertStore {
  HCERTSTORE store = nullptr;
  ~CertStore() {
    if (store != nullptr) ::CertCloseStore(store, 0);
  }
};

// Releases the chain together with the elements it points to, so nothing taken from the chain may
// be used after this goes.
struct CertChain {
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  ~CertChain() {
    if (chain != nullptr) ::CertFreeCertificateChain(chain);
  }
};

// Maps WinHTTP codes to the shared failure kinds. kReceive doubles as the answer for codes not
// listed, which system_failure() relies on.
HttpFailure failure_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_INVALID_URL:
      return HttpFailure::kMalformedUrl;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return HttpFailure::kUnsupportedProtocol;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return HttpFailure::kResolveHost;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return HttpFailure::kConnect;
    case ERROR_WINHTTP_TIMEOUT:
      return HttpFailure::kTimeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return HttpFailure::kPeerVerification;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return HttpFailure::kTlsConnect;
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return HttpFailure::kTooManyRedirects;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return HttpFailure::kAborted;
    default:
      return HttpFailure::kReceive;
  }
}

// Without a cause, the general text serves as both message and cause.
Error failed(HttpFailure failure, std::string cause = {}) {
  std::string text(http_failure_text(failure));
  return make_error(text, cause.empty() ? text : std::move(cause));
}

// The caller's `otherwise_as` replaces only the kReceive fallback. While sending, a timeout stays
// kTimeout, but an unlisted code becomes kConnect.
Error system_failure(DWORD code, HttpFailure otherwise_as = HttpFailure::kReceive) {
  HttpFailure failure = failure_of(code);
  if (failure == HttpFailure::kReceive) failure = otherwise_as;
  // WinHTTP's message texts are stored in its own DLL, so its module handle is passed along.
  return failed(failure, system_message(code, ::GetModuleHandleW(L"winhttp.dll")));
}

// The certificates of a PEM file, for a test server that the system does not know.
Result<HCERTSTORE> load_bundle(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened gives an empty string here and ends in the "no certificate"
  // failure below.
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return failed(HttpFailure::kPeerVerification, "cannot open a certificate store");
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at + 1)) {
    // A last block without its end marker stops the search; certificates already added still
    // count.
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    DWORD size = 0;
    // The first pass only asks for the decoded size. A block that does not decode is skipped, and
    // the search goes on with the next one.
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                               &size, nullptr, nullptr) &&
        ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                           nullptr)) {
      ++added;
    }
  }
  if (added == 0) {
    ::CertCloseStore(store, 0);
    return failed(HttpFailure::kPeerVerification, "no certificate in " + utf8_of(file));
  }
  // The caller now owns the store and must close it; get() does so through its CertStore.
  return store;
}

// With a bundle, WinHTTP is told to accept a root it does not know (it still
// checks the host name and the dates), and the chain is then required to end
// in a certificate of the bundle: the bundle replaces the system's roots.
Result<void> verify_against_bundle(HINTERNET request, HCERTSTORE bundle) {
  CertContext server;
  DWORD size = sizeof server.context;
  // The query hands over a certificate context that must be freed, which `server` does on each way
  // out.
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server.context, &size) ||
      server.context == nullptr) {
    return failed(HttpFailure::kPeerVerification, "the server sent no certificate");
  }
  CertStore extra;
  // The collection lets the chain builder find intermediates both in the bundle and among the
  // certificates the server sent.
  extra.store = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (extra.store == nullptr) return failed(HttpFailure::kPeerVerification, "cannot open a certificate store");
  ::CertAddStoreToCollection(extra.store, bundle, 0, 0);
  if (server.context->hCertStore != nullptr) ::CertAddStoreToCollection(extra.store, server.context->hCertStore, 0, 0);

  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  CertChain chain;
  if (!::CertGetCertificateChain(nullptr, server.context, nullptr, extra.store, &para, 0, nullptr, &chain.chain) ||
      chain.chain->cChain == 0 || chain.chain->rgpChain[0]->cElement == 0) {
    return failed(HttpFailure::kPeerVerification, "cannot build the certificate chain");
  }
  // An untrusted root is expected, since the system does not know the bundle's. Revocation stays
  // unknown because the chain is built with flags 0, which request no revocation check. Any other
  // error bit, such as an expired certificate or a bad signature, refuses the chain.
  constexpr DWORD kAcceptable = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                CERT_TRUST_IS_OFFLINE_REVOCATION;
  if ((chain.chain->TrustStatus.dwErrorStatus & ~kAcceptable) != 0) {
    return failed(HttpFailure::kPeerVerification, "the certificate chain is not valid");
  }
  const CERT_SIMPLE_CHAIN* simple = chain.chain->rgpChain[0];
  // Elements run from the server's certificate to the root, so in a chain of three the root is at
  // index 2. A chain cut short has its own error bit and was refused above.
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  // Looks for exactly this certificate, not merely one of the same name. Only its presence
  // matters, so the returned context is freed at once.
  PCCERT_CONTEXT trusted = ::CertFindCertificateInStore(bundle, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  if (trusted == nullptr) return failed(HttpFailure::kPeerVerification, "the certificate is not from the trusted bundle");
  ::CertFreeCertificateContext(trusted);
  return {};
}

// Reads a header in two calls, the first only for its size. An absent header fails with a
// different error and gives nullopt.
std::optional<std::wstring> query_header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // The first size counts the terminating zero, the second does not: "/a" needs 6 bytes, then
  // reports 4, which leaves two characters.
  value.resize(size / sizeof(wchar_t));
  return value;
}

// Closes the request from another thread when a stop is requested, which
// makes the call waiting on it return. The handle is closed exactly once.
class StoppableRequest {
 public:
  // Takes ownership of the handle, which must not be null.
  explicit StoppableRequest(HINTERNET handle) : handle_(handle) {}
  StoppableRequest(const StoppableRequest&) = delete;
  StoppableRequest& operator=(const StoppableRequest&) = delete;
  ~StoppableRequest() { close(); }

  HINTERNET get() const { return handle_; }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // The flag is set under the same lock that closes the handle, so once the interrupted call
  // returns, stopped() already gives true and the failure is reported as an abort.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    close_locked();
  }

 private:
  void close() {
    std::lock_guard lock(mutex_);
    close_locked();
  }
  // Needs mutex_ held. Both stop() and the destructor come here, and whichever is second finds
  // closed_ set.
  void close_locked() {
    if (!closed_) ::WinHttpCloseHandle(handle_);
    closed_ = true;
  }

  HINTERNET handle_;
  std::mutex mutex_;
  bool stopped_ = false;
  bool closed_ = false;
};

DWORD milliseconds(std::chrono::milliseconds value) {
  // WinHTTP takes 0 as no timeout at all, so the least is 1; the upper bound is the largest int. A
  // deadline passed 250 ms ago arrives as -250 and becomes 1.
  return static_cast<DWORD>(std::clamp<long long>(value.count(), 1, 0x7FFFFFFF));
}

// The parts of a URL that WinHTTP wants separately, copied out so that they do not depend on the
// parsed text.
struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

Result<Target> crack(const std::string& url) {
  const auto wide = to_wide(url);
  if (!wide) return failed(HttpFailure::kMalformedUrl);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into the input instead of a copy, so
  // `wide` must live until the parts are copied into the target.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &parts)) {
    return failed(HttpFailure::kMalformedUrl, system_message(::GetLastError(), ::GetModuleHandleW(L"winhttp.dll")));
  }
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment stays with the client, as libcurl leaves it.
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // "?v=1#top" becomes "?v=1"; without a '#', find gives npos and the whole text is kept.
  target.path += extra.substr(0, extra.find(L'#'));
  if (target.path.empty()) target.path = L"/";
  if (target.host.empty()) return failed(HttpFailure::kMalformedUrl);
  return target;
}

}  // namespace

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {}

// Opens one session and then makes one pass of the loop per hop: check the scheme, split the URL,
// send, verify, and either follow the redirect or read the body. The status is not judged here: a
// 404 comes back as a response, not as an error.
Result<HttpResponse> HttpClient::get(const std::string& url, std::string_view accept, const RequestLimits& limits,
                                     std::stop_token stop) const {
  // Spares reading the bundle and opening a session when the stop came before the start.
  if (stop.stop_requested()) return failed(HttpFailure::kAborted);
  CertStore bundle;
  if (options_.ca_bundle) {
    auto loaded = load_bundle(*options_.ca_bundle);
    if (!loaded) return loaded.error();
    bundle.store = *loaded;
  }
  const auto agent = to_wide(options_.user_agent);
  // A user agent that cannot be converted is sent as empty rather than failing the request.
  InternetHandle session(::WinHttpOpen(agent ? agent->c_str() : L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    // Before Windows 8.1 the automatic proxy setting does not exist.
    session.reset(::WinHttpOpen(agent ? agent->c_str() : L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!session) return system_failure(::GetLastError(), HttpFailure::kConnect);

  const auto start = Clock::now();
  // Set once before the loop, so all hops and the body share the same total time. A limit of zero
  // or less means no deadline.
  const std::optional<Clock::time_point> deadline =
      limits.total_timeout.count() > 0 ? std::optional(start + limits.total_timeout) : std::nullopt;
  // Applies to resolving the name and to connecting, each on its own; the stall limit below
  // applies to each send and receive.
  const auto connect_ms = milliseconds(options_.connect_timeout);
  const auto stall_ms = milliseconds(limits.stall_timeout);
  ::WinHttpSetTimeouts(session.get(), static_cast<int>(connect_ms), static_cast<int>(connect_ms),
                       static_cast<int>(stall_ms), static_cast<int>(stall_ms));
  // Redirects are followed here, so that every hop is checked like the first.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);

  const auto accept_header = to_wide("Accept: " + std::string(accept));
  if (!accept_header) return failed(HttpFailure::kMalformedUrl, "the Accept header is not valid text");

  std::string current = url;
  // Counts the redirects already followed. If the limit were 3, a redirect in the fourth response
  // would fail, as `redirects` is then 3.
  for (int redirects = 0;; ++redirects) {
    // Tested on each pass, so a redirect cannot lead to a scheme that the first URL could not have
    // used.
    if (!is_allowed_scheme(current, options_.allow_plain_http)) return failed(HttpFailure::kUnsupportedProtocol);
    auto target = crack(current);
    if (!target) return target.error();

    // This only records host and port. The network is first used when the request is sent, which
    // is why kConnect is the fallback there too.
    InternetHandle connection(::WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection) return system_failure(::GetLastError(), HttpFailure::kConnect);
    HINTERNET raw = ::WinHttpOpenRequest(connection.get(), L"GET", target->path.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         target->secure ? WINHTTP_FLAG_SECURE : 0);
    if (raw == nullptr) return system_failure(::GetLastError(), HttpFailure::kConnect);
    // Declared after the connection, so the request is closed before the connection it belongs to.
    StoppableRequest request(raw);
    // Must come after `request`: it is destroyed first, and its destructor waits for a callback
    // running on another thread, so stop() cannot touch a request already gone. If the stop came
    // earlier, the callback runs right here.
    std::stop_callback on_stop(stop, [&request] { request.stop(); });
    // The order matters. A stop closes the handle and makes the call fail, so it is asked about
    // first, or the abort would look like a network error. The deadline comes next and counts even
    // when the call succeeded.
    const auto check = [&](BOOL ok, HttpFailure otherwise_as) -> std::optional<Error> {
      if (request.stopped()) return failed(HttpFailure::kAborted);
      if (deadline && Clock::now() >= *deadline) return failed(HttpFailure::kTimeout);
      if (!ok) return system_failure(::GetLastError(), otherwise_as);
      return std::nullopt;
    };

    if (bundle.store != nullptr && target->secure) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      ::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
      // A connection accepted this way must not go back to the pool, where a
      // later request without the bundle would reuse it unchecked.
      DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
      ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive, sizeof no_keep_alive);
    }
    ::WinHttpAddRequestHeaders(request.get(), accept_header->c_str(), static_cast<DWORD>(-1),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    if (auto error = check(::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                                WINHTTP_NO_REQUEST_DATA, 0, 0, 0),
                           HttpFailure::kConnect)) {
      return *error;
    }
    // Blocks until the response headers are in; the certificate, status and header queries below
    // depend on it.
    if (auto error = check(::WinHttpReceiveResponse(request.get(), nullptr), HttpFailure::kReceive)) return *error;
    // Comes before the status, Location or body is looked at, so a redirect from a server outside
    // the bundle is not followed.
    if (bundle.store != nullptr && target->secure) {
      if (auto verified = verify_against_bundle(request.get(), bundle.store); !verified) return verified.error();
    }

    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
      return system_failure(::GetLastError());
    }
    if (is_redirect_status(status)) {
      // A redirect status without a Location header falls through and is returned like an ordinary
      // response.
      if (const auto location = query_header(request.get(), WINHTTP_QUERY_LOCATION)) {
        if (redirects >= kMaxRedirects) return failed(HttpFailure::kTooManyRedirects);
        const auto text = from_wide(*location);
        // Resolved against this hop's URL, not the one the caller gave, since a relative Location
        // refers to the page that sent it.
        const auto next = text ? resolve_location(current, *text) : std::nullopt;
        if (!next) return failed(HttpFailure::kMalformedUrl);
        current = *next;
        continue;
      }
    }

    const std::string too_large = "the response is larger than " + std::to_string(limits.max_bytes) + " bytes";
    // Refuses early by the announced length. Without the header, the count in the read loop
    // enforces the limit.
    if (const auto length = query_header(request.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
      try {
        if (std::stoull(*length) > limits.max_bytes) return make_error(too_large);
      } catch (const std::exception&) {
        // A malformed length is WinHTTP's to reject while reading.
      }
    }

    HttpResponse response;
    response.status = static_cast<long>(status);
    auto window_start = Clock::now();
    std::size_t window_bytes = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      if (deadline) {
        // Shortens the wait to the time left: with a 30 s stall limit and 5 s to go, the read
        // waits at most 5 s, and check() then reports the timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        const DWORD receive_ms = std::min(stall_ms, milliseconds(left));
        ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, const_cast<DWORD*>(&receive_ms),
                           sizeof receive_ms);
      }
      DWORD got = 0;
      if (auto error = check(::WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got),
                             HttpFailure::kReceive)) {
        return *error;
      }
      // A successful read of zero bytes marks the end of the body.
      if (got == 0) break;
      // Tested before appending, so the body never grows past the limit; exactly max_bytes is
      // still accepted.
      if (response.body.size() + got > limits.max_bytes) return make_error(too_large);
      response.body.append(buffer.data(), got);

      window_bytes += got;
      const auto now = Clock::now();
      // The receive timeout catches only silence, and a server sending a few bytes at a time would
      // keep restarting it. The average over each window catches that.
      if (now - window_start >= limits.stall_timeout) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - window_start).count();
        // A window closed after 30.4 s counts as 30 s and needs 30 * 1024 = 30720 bytes; 30719
        // fails. Windows shorter than a second count as one, or they would need nothing.
        if (window_bytes < kLowSpeedBytesPerSecond * static_cast<std::size_t>(std::max<long long>(seconds, 1))) {
          return failed(HttpFailure::kTimeout, "the transfer was slower than 1 KiB/s for too long");
        }
        // Starts afresh, so a fast beginning cannot make up for a later stall.
        window_start = now;
        window_bytes = 0;
      }
    }
    return response;
  }
}

}  // namespace ulmaren::update
