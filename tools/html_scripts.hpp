#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ulmaren::tools {

// The text of each <script> element of an HTML document, in document order, as
// a browser hashes it for a content security policy: the raw text between the
// start and end tags, with CR LF and lone CR turned into LF as the HTML parser
// does. Script tags inside comments or inside the raw text of <style>,
// <textarea> and <title> are not elements and are skipped.
std::vector<std::string> script_element_texts(std::string_view html);

}  // namespace ulmaren::tools
