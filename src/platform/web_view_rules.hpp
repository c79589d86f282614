#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ulmaren::platform {

// The decisions a web-view host makes, kept apart from its system calls so
// that they are tested on every platform: which URLs and senders belong to
// the app origin, how a response's headers are written for a web view that
// takes them as text, what the page may be granted, and where the window goes.

// "scheme://host[:port]" of an absolute URL, scheme and host in lower case;
// empty when the URL has no authority or carries user information, so such a
// URL never matches an origin.
std::string origin_of(std::string_view url);

// True when `url` lies under `app_origin` ("https://ulmaren.localhost").
bool is_app_url(std::string_view url, std::string_view app_origin);

// The headers as one block of "Name: value" lines separated by CR LF. A pair
// whose name is not a header token, or whose value holds CR, LF or NUL, is
// left out rather than let it add lines of its own.
std::string header_block(const std::vector<std::pair<std::string, std::string>>& headers);

// The standard reason phrase of an HTTP status, "" for one without.
std::string_view reason_phrase(int status);

// The text of one message the page posted, as it may go to the credential
// bridge: only from the app origin's top-level document, only text that is
// valid UTF-16 and within the bridge's payload limit. nullopt: ignore it.
std::optional<std::string> accepted_credential_message(std::string_view source_url, std::string_view app_origin,
                                                       bool from_top_level_document, std::u16string_view message);

enum class PermissionKind { kMicrophone, kOther };
enum class PermissionDecision {
  kAllow,
  kDeny,
  kPlatformDefault,  // the web view's own handling: its prompt or chooser
};

// The microphone is the app origin's without a prompt; its other requests
// are left to the platform (the screen chooser of getDisplayMedia stays its
// own); any other origin (a frame of someone else's) gets nothing.
PermissionDecision decide_permission(PermissionKind kind, std::string_view requesting_url,
                                     std::string_view app_origin);

// Whether the window's top-level document may become `url`: only the app
// origin's own pages. Links elsewhere, new windows and downloads are the
// page's to offer through its own means, never the web view's.
bool may_navigate_to(std::string_view url, std::string_view app_origin);

enum class ProcessFailure { kBrowserExited, kRendererExited, kRendererUnresponsive, kOther };
enum class ProcessFailureResponse {
  kEnd,     // the web view is gone: end with an error
  kReload,  // the page is gone: load it again
  kWait,    // nothing to do; the web view recovers or the page goes on
};

// An unresponsive renderer is left to finish its work: on a busy machine it
// is reported every few seconds of a long task, and a reload would end a
// live call. A renderer that exited has nothing left to keep.
ProcessFailureResponse respond_to_process_failure(ProcessFailure failure);

struct Size {
  int width = 0;
  int height = 0;
};

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

// Logical pixels (96 per inch) to device pixels at `dpi`, rounded to nearest.
int scale_for_dpi(int logical, unsigned dpi);

// The whole window for a content area of `content` logical pixels at `dpi`,
// given how far the frame reaches beyond the content area on each side (in
// device pixels, as the system reports it for that DPI).
Size window_size_for_content(Size content, unsigned dpi, const Rect& frame);

// `size` centred in `work_area`; a window larger than the work area starts at
// its top-left corner, so that the title bar stays reachable.
Rect centred_in(const Rect& work_area, Size size);

}  // namespace ulmaren::platform
