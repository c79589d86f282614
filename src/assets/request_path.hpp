#pragma once

#include <string>
#include <string_view>

namespace ulmaren::assets {

// The path a request asks for, relative to the app origin: the URL up to its
// first "?" or "#", without the origin, without one trailing "/", percent-decoded
// with invalid UTF-8 replaced by U+FFFD, and without its leading "/".
// The bare origin and "/" give "index.html".
std::string request_path(std::string_view url, std::string_view origin);

// Writes the table key of `path` followed by `suffix` into `key`: "/" and the
// non-empty components joined with "/". "." components are dropped; ".." stays a
// plain component, since keys are only ever looked up in the table and never
// touch a file system.
void form_key(std::string_view path, std::string_view suffix, std::string& key);

// Replaces every invalid UTF-8 sequence (each maximal invalid subpart) with U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace ulmaren::assets
