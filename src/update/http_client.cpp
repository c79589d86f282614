/*
 * Performs one blocking HTTP GET at a time for its caller, through a libcurl that is opened with
 * dlopen and called through a table of function pointers. The first request in the process fills
 * that table, and later ones share it read-only. HttpClient::get then makes its own handle, header
 * list and Transfer record, so calls share no transfer state. While curl runs the transfer, it
 * calls back to collect the body and to ask whether to stop, and both callbacks reach the Transfer
 * through a plain pointer. The handle's options must all be set before the transfer starts.
 */
#include "update/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <string>
#include <type_traits>

namespace ulmaren::update {
namespace {

// libcurl, and the twenty-odd libraries it brings, are loaded when the first
// request is made rather than as the program starts: the update check runs
// only once the window is open, while loading them at start holds back the
// browser's launch, and with it the window, by some 10-15 ms.
struct Curl {
  // decltype takes the pointer types from curl's own header, so the calls are checked as if the
  // library were linked.
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

Result<Curl> load_curl() {
  // The library's name for this ABI, which every libcurl since 7.16 keeps.
  // Never closed: it stays for the rest of the run, as a linked library would.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return make_error("libcurl is not installed", ::dlerror());
  Curl curl{};
  // One missing symbol clears this for good, and the remaining lookups still run, so a single test
  // after the last one covers the whole table.
  bool complete = true;
  const auto find = [&](auto& function, const char* name) {
    function =
        reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
    complete = complete && function != nullptr;
  };
  find(curl.global_init, "curl_global_init");
  find(curl.easy_init, "curl_easy_init");
  find(curl.easy_setopt, "curl_easy_setopt");
  find(curl.easy_perform, "curl_easy_perform");
  find(curl.easy_getinfo, "curl_easy_getinfo");
  find(curl.easy_strerror, "curl_easy_strerror");
  find(curl.easy_cleanup, "curl_easy_cleanup");
  find(curl.slist_append, "curl_slist_append");
  find(curl.slist_free_all, "curl_slist_free_all");
  if (!complete) return make_error("the installed libcurl lacks a function this program calls");
  // Must come before the first easy_init. Running inside the one-time load keeps two threads from
  // initialising curl at once.
  curl.global_init(CURL_GLOBAL_DEFAULT);
  return curl;
}

// Loaded and initialised once for the process, from whichever thread asks first.
const Result<Curl>& curl_library() {
  // The language makes concurrent first callers wait for this initialisation. A failed load is
  // kept as well, so later requests return the same error without trying again.
  static const Result<Curl> library = load_curl();
  return library;
}

// What the two callbacks share with get(). It lives on that call's stack, which is enough because
// curl calls them only while easy_perform runs.
struct Transfer {
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
  std::stop_token stop;
};

// Called once for each piece of the body. With max_bytes 10 and 8 bytes held, a piece of 2 fits
// exactly, while a piece of 3 makes 11 and stops the transfer with the body still at 8.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  if (transfer->body.size() + bytes > transfer->max_bytes) {
    transfer->too_large = true;
    return 0;  // makes curl abort with a write error
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// A non-zero result makes curl abort, so a stop request takes effect at curl's next progress call,
// not at once.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {}

Result<HttpResponse> HttpClient::get(const std::string& url, std::string_view accept,
                                     const RequestLimits& limits, std::stop_token stop) const {
  const auto& loaded = curl_library();
  if (!loaded) return loaded.error();
  const Curl& lib = loaded.value();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return make_error("could not start an HTTP request");

  std::string accept_header = "Accept: " + std::string(accept);
  // curl keeps the pointer to this list without copying it, so the list has to live until
  // easy_perform returns.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      lib.slist_append(nullptr, accept_header.c_str()), lib.slist_free_all);

  Transfer transfer;
  transfer.max_bytes = limits.max_bytes;
  transfer.stop = std::move(stop);
  char error_text[CURL_ERROR_SIZE] = {};
  const char* schemes = options_.allow_plain_http ? "http,https" : "https";
  CURL* h = curl.get();

  lib.easy_setopt(h, CURLOPT_URL, url.c_str());
  lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes);
  lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_bundle) lib.easy_setopt(h, CURLOPT_CAINFO, options_.ca_bundle->c_str());
  if (!options_.user_agent.empty())
    lib.easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // we run beside other threads
  // easy_setopt is variadic and converts nothing: numeric options must arrive as long, hence the
  // casts here and the L suffixes.
  lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
  lib.easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
  lib.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  lib.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  // Refuses a body whose announced length is over the limit; on_data catches one that grows past
  // it unannounced.
  lib.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Progress reports are off by default, and without this on_progress would not be called.
  lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  lib.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  CURLcode rc = lib.easy_perform(h);
  // Tested before the general failure, because an abort from on_data reaches us as a mere write
  // error that would hide the real reason.
  if (rc == CURLE_FILESIZE_EXCEEDED || transfer.too_large) {
    return make_error("the response is larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    // The buffer was zeroed, so an empty one means curl wrote no detail and its general text
    // serves as the cause too.
    std::string cause = error_text[0] != '\0' ? error_text : lib.easy_strerror(rc);
    return make_error(lib.easy_strerror(rc), cause);
  }
  // An HTTP error status such as 404 is still a successful result here; the caller has to look at
  // `status`.
  HttpResponse response;
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace ulmaren::update
