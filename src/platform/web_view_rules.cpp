/*
 * Decides from plain values what a web-view host should do, with no system call and no stored
 * state. origin_of() is the base: is_app_url() compares two of its results, and navigation,
 * permission and credential checks all rest on that comparison. Header blocks, reason phrases and
 * process failures are handled by separate functions. The size functions chain: scale_for_dpi()
 * feeds window_size_for_content(), whose result centred_in() can place on a monitor.
 */
#include "platform/web_view_rules.hpp"

#include <algorithm>

#include "platform/credential_bridge.hpp"
#include "platform/utf16.hpp"

namespace ulmaren::platform {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string origin_of(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i], i == 0)) return {};
  }
  const std::string_view rest = url.substr(colon + 3);
  // The backslash ends the authority too, since browsers read it as a slash in web URLs; otherwise
  // the host compared here could differ from the one loaded.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return {};
  }
  return lowered(url.substr(0, colon)) + "://" + lowered(authority);
}

bool is_app_url(std::string_view url, std::string_view app_origin) {
  const std::string origin = origin_of(url);
  // Two malformed URLs both give an empty origin, so without the empty check they would count as
  // equal.
  return !origin.empty() && origin == origin_of(app_origin);
}

std::string header_block(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string block;
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) continue;
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    // The separator goes before each line but the first, so the block has no CR LF at its end.
    if (!block.empty()) block += "\r\n";
    block += name;
    block += ": ";
    block += value;
  }
  return block;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

std::optional<std::string> accepted_credential_message(std::string_view source_url, std::string_view app_origin,
                                                       bool from_top_level_document, std::u16string_view message) {
  if (!from_top_level_document || !is_app_url(source_url, app_origin)) return std::nullopt;
  // Every UTF-16 unit becomes at most three UTF-8 bytes; checking before the
  // conversion keeps a huge message from being copied at all.
  if (message.size() > kMaxCredentialPayloadBytes) return std::nullopt;
  auto text = utf16_to_utf8(message);
  // The length is checked again in bytes: a message within the limit in UTF-16 units can be up to
  // three times as long in UTF-8.
  if (!text || text->size() > kMaxCredentialPayloadBytes) return std::nullopt;
  return text;
}

PermissionDecision decide_permission(PermissionKind kind, std::string_view requesting_url,
                                     std::string_view app_origin) {
  // The origin is checked before the kind, so a foreign frame is denied even the platform's own
  // prompt.
  if (!is_app_url(requesting_url, app_origin)) return PermissionDecision::kDeny;
  if (kind == PermissionKind::kMicrophone) return PermissionDecision::kAllow;
  return PermissionDecision::kPlatformDefault;
}

bool may_navigate_to(std::string_view url, std::string_view app_origin) { return is_app_url(url, app_origin); }

ProcessFailureResponse respond_to_process_failure(ProcessFailure failure) {
  switch (failure) {
    case ProcessFailure::kBrowserExited: return ProcessFailureResponse::kEnd;
    case ProcessFailure::kRendererExited: return ProcessFailureResponse::kReload;
    case ProcessFailure::kRendererUnresponsive:
    case ProcessFailure::kOther: return ProcessFailureResponse::kWait;
  }
  return ProcessFailureResponse::kWait;
}

int scale_for_dpi(int logical, unsigned dpi) {
  const long long scaled = static_cast<long long>(logical) * dpi;
  // Half of 96 is added away from zero before the truncating division: 101 at 144 dpi is (14544 +
  // 48) / 96 = 152, and -101 gives -152.
  return static_cast<int>((scaled + (scaled >= 0 ? 48 : -48)) / 96);
}

// Only the content is scaled, as the frame is already in device pixels: width 800 at 144 dpi with
// a frame from -11 to 11 gives 1200 + 11 + 11 = 1222.
Size window_size_for_content(Size content, unsigned dpi, const Rect& frame) {
  // The frame rectangle is the content rectangle (0,0,0,0) grown by the
  // frame: negative left/top, positive right/bottom.
  return {scale_for_dpi(content.width, dpi) + frame.right - frame.left,
          scale_for_dpi(content.height, dpi) + frame.bottom - frame.top};
}

Rect centred_in(const Rect& work_area, Size size) {
  const int left = work_area.left + std::max(0, (work_area.width() - size.width) / 2);
  const int top = work_area.top + std::max(0, (work_area.height() - size.height) / 2);
  return {left, top, left + size.width, top + size.height};
}

}  // namespace ulmaren::platform
