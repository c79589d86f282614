#include "assets/request_path.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace ulmaren::assets {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The web view only routes the app origin here, but the origin can still arrive
// spelled differently (an explicit port, another case); any "scheme://authority"
// prefix is therefore taken off, and a bare path is accepted as it is.
std::string_view strip_origin(std::string_view url, std::string_view origin) {
  if (!origin.empty() && url.starts_with(origin)) {
    std::string_view rest = url.substr(origin.size());
    if (rest.empty() || rest.front() == '/') return rest;
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return url;
  for (std::size_t i = 0; i < sep; ++i) {
    if (!is_scheme_char(url[i])) return url;
  }
  const std::size_t path_start = url.find('/', sep + 3);
  return path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start);
}

// Malformed escapes ("%", "%4", "%zz") stay as they are, as in the WHATWG URL
// standard's percent-decode.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 with `invalid_len` set to
// the length of the maximal invalid subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& invalid_len) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  invalid_len = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, hi = 0x9F;
  } else if (lead == 0xF0) {
    need = 3, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      invalid_len = k;
      return 0;
    }
    const std::uint8_t b = byte(i + k);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      invalid_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid_len = 0;
    const std::size_t len = utf8_sequence(bytes, i, invalid_len);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += invalid_len;
    }
  }
  return out;
}

std::string request_path(std::string_view url, std::string_view origin) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path = strip_origin(url, origin);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  // Decoding is the only step that can produce invalid UTF-8 from a valid URL,
  // and it usually does not: only then is a second copy made.
  bool valid = true;
  for (std::size_t i = 0; i < decoded.size() && valid;) {
    std::size_t invalid_len = 0;
    const std::size_t len = utf8_sequence(decoded, i, invalid_len);
    valid = len > 0;
    i += len;
  }
  if (!valid) decoded = replace_invalid_utf8(decoded);
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

void form_key(std::string_view path, std::string_view suffix, std::string& key) {
  key.clear();
  key.push_back('/');
  std::size_t component_start = key.size();
  // Each component is appended as it is read, then dropped again if it turns
  // out empty or "."; components may straddle the path and the suffix.
  const auto end_component = [&] {
    const std::string_view component(key.data() + component_start, key.size() - component_start);
    if (component.empty() || component == ".") {
      key.resize(component_start);
    } else {
      key.push_back('/');
    }
    component_start = key.size();
  };
  for (const std::string_view part : {path, suffix}) {
    for (const char c : part) {
      if (c == '/') {
        end_component();
      } else {
        key.push_back(c);
      }
    }
  }
  end_component();
  if (key.size() > 1) key.pop_back();  // the separator after the last component
}

}  // namespace ulmaren::assets
