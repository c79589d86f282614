/*
 * Rebuilds a configured policy string into the header value for one HTML response. The policy is
 * split at semicolons, directives with a blank or already seen name are dropped, and the rest are
 * copied token by token, so runs of whitespace shrink to one space. Hash sources are added to
 * script-src on the way, or in a new script-src at the end if none was met. The helpers pass views
 * into the policy text, which must outlive the call.
 */
#include "assets/content_policy.hpp"

#include <cstddef>
#include <initializer_list>

namespace ulmaren::assets {
namespace {

constexpr std::string_view kWhitespace = " \t\n\f\r";

// Folds only ASCII letters, so the result does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Calls `visit(token)` for each whitespace-separated token of `text`.
template <typename Visit>
void for_each_token(std::string_view text, Visit visit) {
  std::size_t pos = text.find_first_not_of(kWhitespace);
  while (pos != std::string_view::npos) {
    const std::size_t end = text.find_first_of(kWhitespace, pos);
    visit(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end == std::string_view::npos ? end : text.find_first_not_of(kWhitespace, end);
  }
}

// The first token, or an empty view for a blank directive; later tokens are still visited but
// ignored.
std::string_view directive_name(std::string_view directive) {
  std::string_view name;
  for_each_token(directive, [&](std::string_view token) {
    if (name.empty()) name = token;
  });
  return name;
}

// Calls `visit(directive)` for each non-empty directive of the policy whose name
// was not seen before.
template <typename Visit>
void for_each_directive(std::string_view policy, Visit visit) {
  std::size_t start = 0;
  // With <=, an empty policy or a trailing ';' yields one last empty directive, which has no name
  // and is skipped.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view directive = policy.substr(start, end - start);
    const std::string_view name = directive_name(directive);
    if (!name.empty()) {
      bool repeated = false;
      std::size_t earlier = 0;
      while (!repeated && earlier < start) {
        // Always finds a ';': earlier < start means one stands at start - 1 at the latest.
        std::size_t earlier_end = policy.find(';', earlier);
        const std::string_view previous = policy.substr(earlier, earlier_end - earlier);
        repeated = equals_ignoring_case(directive_name(previous), name);
        earlier = earlier_end + 1;
      }
      if (!repeated) visit(directive, name);
    }
    start = end + 1;
  }
}

void append_hash_source(std::string& out, std::string_view hash) {
  out.append(" 'sha256-");
  out.append(hash);
  out.push_back('\'');
}

}  // namespace

std::string content_security_policy(std::string_view policy,
                                    std::span<const std::string_view> script_file_hashes,
                                    std::span<const std::string_view> inline_hashes) {
  const bool add_hashes = !script_file_hashes.empty() || !inline_hashes.empty();
  // Each hash adds 10 characters around its text, so 11 leaves one spare; 32 covers an added ";
  // script-src 'self'" (19).
  std::size_t capacity = policy.size() + 32;
  for (const auto hashes : {script_file_hashes, inline_hashes}) {
    for (const std::string_view hash : hashes) capacity += hash.size() + 11;
  }
  std::string out;
  out.reserve(capacity);

  const auto append_hashes = [&] {
    for (const std::string_view hash : script_file_hashes) append_hash_source(out, hash);
    for (const std::string_view hash : inline_hashes) append_hash_source(out, hash);
  };

  bool saw_script_src = false;
  for_each_directive(policy, [&](std::string_view directive, std::string_view name) {
    // Every visited directive has a name and so writes something, which makes a non-empty out mean
    // a separator is due.
    if (!out.empty()) out.append("; ");
    bool has_self = false;
    bool first = true;
    for_each_token(directive, [&](std::string_view token) {
      if (!first) {
        out.push_back(' ');
        has_self = has_self || equals_ignoring_case(token, "'self'");
      }
      out.append(token);
      first = false;
    });
    if (add_hashes && equals_ignoring_case(name, "script-src")) {
      saw_script_src = true;
      if (!has_self) out.append(" 'self'");
      append_hashes();
    }
  });
  // For example, "img-src *" with one hash X becomes "img-src *; script-src 'self' 'sha256-X'".
  if (add_hashes && !saw_script_src) {
    if (!out.empty()) out.append("; ");
    out.append("script-src 'self'");
    append_hashes();
  }
  return out;
}

}  // namespace ulmaren::assets
