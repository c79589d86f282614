/*
 * Walks an HTML document once from left to right and collects the text of its script elements,
 * ready for hashing. At each "<" the main loop tells apart comments, scripts, raw-text elements
 * and everything else, then moves its position past what it recognised, so a script tag inside a
 * skipped stretch is never looked at. The helpers take and return offsets into the same view, with
 * the document's size standing for "not closed".
 */
#include "html_scripts.hpp"

#include <array>
#include <cstddef>

namespace ulmaren::tools {
namespace {

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is folded to lower case, so the prefix must already be lower case. The position
// must not lie past the end, or the unsigned subtraction would wrap.
bool starts_with_ignoring_case(std::string_view text, std::size_t pos, std::string_view prefix) {
  if (text.size() - pos < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (to_lower(text[pos + i]) != prefix[i]) return false;
  }
  return true;
}

// Keeps "<scripts>" from matching "<script". The end of the text also ends a name.
bool ends_tag_name(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return true;
  const char c = text[pos];
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>';
}

// Position of the tag `<name` or `</name` at `pos`, as a whole tag name.
bool tag_at(std::string_view html, std::size_t pos, std::string_view open) {
  return starts_with_ignoring_case(html, pos, open) && ends_tag_name(html, pos + open.size());
}

// Index just past the ">" that ends the tag starting at `pos`; quoted attribute
// values may contain ">".
std::size_t skip_tag(std::string_view html, std::size_t pos) {
  // Holds the quote character that is open, or 0. In <script title="a>b"> the first ">" is passed
  // over because the quote is still open.
  char quote = 0;
  for (std::size_t i = pos; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

// Start of the end tag `</name` from `pos` on, or the end of the document.
std::size_t find_end_tag(std::string_view html, std::size_t pos, std::string_view close) {
  // A "<" that does not begin the wanted end tag, as in "a < b", is stepped over and the search
  // goes on behind it.
  for (std::size_t i = html.find('<', pos); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (tag_at(html, i, close)) return i;
  }
  return html.size();
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CR LF pair so it yields one newline: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct RawTextElement {
  std::string_view open;
  std::string_view close;
};
// Names must be lower case to suit tag_at.
constexpr std::array<RawTextElement, 3> kRawTextElements{{
    {"<style", "</style"},
    {"<textarea", "</textarea"},
    {"<title", "</title"},
}};

}  // namespace

std::vector<std::string> script_element_texts(std::string_view html) {
  std::vector<std::string> texts;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.substr(pos).starts_with("<!--")) {
      const std::size_t end = html.find("-->", pos + 4);
      // An unclosed comment swallows the rest of the document, which ends the loop.
      pos = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    if (tag_at(html, pos, "<script")) {
      const std::size_t text_start = skip_tag(html, pos);
      const std::size_t text_end = find_end_tag(html, text_start, "</script");
      // An element without text still adds an empty string.
      texts.push_back(normalize_newlines(html.substr(text_start, text_end - text_start)));
      pos = text_end < html.size() ? skip_tag(html, text_end) : html.size();
      continue;
    }
    bool skipped = false;
    for (const RawTextElement& element : kRawTextElements) {
      if (tag_at(html, pos, element.open)) {
        const std::size_t end = find_end_tag(html, skip_tag(html, pos), element.close);
        pos = end < html.size() ? skip_tag(html, end) : html.size();
        skipped = true;
        break;
      }
    }
    // Steps past this "<", or the next search would find it again forever.
    if (!skipped) ++pos;
  }
  return texts;
}

}  // namespace ulmaren::tools
