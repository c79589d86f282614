/*
 * Reads version texts into Version, writes them back and ranks them. parse_version cuts the text
 * into views with split, checks each piece and copies it only once it has passed.
 * compare_precedence relies on what the parser enforces, above all on numeric identifiers without
 * leading zeros, so a Version filled in by hand must keep to the same rules.
 */
#include "update/semver.hpp"

#include <algorithm>
#include <charconv>

namespace ulmaren::update {
namespace {

// False for an empty string, since all_of alone would be true there. The plain range test also
// keeps the result independent of the locale.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// The callers depend on this to refuse doubled or trailing dots. The pieces point into `s`, which
// must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

Result<std::uint64_t> read_number(std::string_view s, std::string_view what) {
  if (!is_digits(s))
    return make_error("invalid " + std::string(what) + " number \"" + std::string(s) + "\"");
  // A single "0" is a valid number; "01" is not.
  if (s.size() > 1 && s[0] == '0') {
    return make_error("leading zero in " + std::string(what) + " number \"" + std::string(s) + "\"");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The text is known to be all digits here, so a failure means the value does not fit 64 bits, as
  // with 18446744073709551616.
  if (ec != std::errc{} || end != s.data() + s.size()) {
    return make_error(std::string(what) + " number \"" + std::string(s) + "\" is too large");
  }
  return value;
}

}  // namespace

std::string Version::to_string() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i)
    text += (i == 0 ? "-" : ".") + pre_release[i];
  if (!build.empty()) text += "+" + build;
  return text;
}

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return make_error("empty version");
  Version version;

  std::string_view rest = text;
  // Build metadata comes off first because it may contain a dash: in "1.0.0+a-b" a search for the
  // dash first would cut inside the build part.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (std::string_view id : split(build, '.')) {
      if (!is_identifier(id))
        return make_error("invalid build metadata \"" + std::string(build) + "\"");
    }
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates: "1.0.0-a-b" has the core "1.0.0" and the one identifier "a-b".
  // A dash with nothing after it yields an empty identifier and is refused.
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    for (std::string_view id : split(pre, '.')) {
      if (!is_identifier(id)) return make_error("invalid pre-release \"" + std::string(pre) + "\"");
      if (is_digits(id) && id.size() > 1 && id[0] == '0') {
        return make_error("leading zero in pre-release identifier \"" + std::string(id) + "\"");
      }
      version.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }

  std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3)
    return make_error("expected major.minor.patch in \"" + std::string(text) + "\"");
  auto major = read_number(core[0], "major");
  if (!major) return major.error();
  auto minor = read_number(core[1], "minor");
  if (!minor) return minor.error();
  auto patch = read_number(core[2], "patch");
  if (!patch) return patch.error();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Build metadata is left out, so `equal` does not mean the same text: 1.0.0+a and 1.0.0+b compare
// equal.
std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;

  // The release itself ranks above any of its pre-releases.
  if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
  if (a.pre_release.empty()) return std::strong_ordering::greater;
  if (b.pre_release.empty()) return std::strong_ordering::less;

  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    // Numeric identifiers stay strings and are never converted, so they have no upper limit. "9"
    // against "10" is decided by the lengths 1 and 2; "12" against "15" by the characters.
    bool x_num = is_digits(x);
    bool y_num = is_digits(y);
    if (x_num && y_num) {
      // No leading zeros, so the longer digit string is the larger number.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (x_num != y_num) {
      return x_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;  // ASCII order
    }
  }
  // The shared identifiers are all equal here, so the count decides: "alpha" ranks below
  // "alpha.1", 1 against 2.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace ulmaren::update
