// Finding the text of an HTML file's script elements for their policy hashes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "html_scripts.hpp"

namespace ulmaren::tools {
namespace {

// Runs a table of small HTML inputs through script_element_texts and compares the whole returned
// vector, so the number of texts and their order count as much as their content. The rows cover
// what opens and closes a script element, and which surroundings hide one: comments, style sheets,
// titles and textareas.
TEST(ScriptElementTexts, FindsEachScriptElementsText) {
  using Texts = std::vector<std::string>;
  const struct {
    std::string name;
    std::string html;
    // An element without content still yields an entry: {""} for an external script is a different
    // result from {} for a page with no script element.
    Texts texts;
  } cases[] = {
      {"external script", "<body><script src=\"main.js\"></script></body>", {""}},
      {"inline script", "<script>let a = 1;</script>", {"let a = 1;"}},
      {"several, in order", "<script>1</script><p>x</p><script type=module>2</script>", {"1", "2"}},
      {"upper case tags", "<SCRIPT>x</SCRIPT >", {"x"}},
      {"quoted > in an attribute", "<script data-x=\"a>b\" src='c>d'>t</script>", {"t"}},
      {"end tag text inside a string ends it", "<script>a=\"</script>\"</script>", {"a=\""}},
      {"newlines normalised", "<script>a\r\nb\rc\n</script>", {"a\nb\nc\n"}},
      {"no script", "<p>hello</p>", {}},
      {"not a script tag", "<scripts>x</scripts><scriptx>", {}},
      {"in a comment", "<!-- <script>no</script> --><script>yes</script>", {"yes"}},
      {"unterminated comment", "<!-- <script>no</script>", {}},
      {"in a style sheet", "<style>/* <script>no</script> */</style><script>yes</script>", {"yes"}},
      {"in a title", "<title><script>no</script></title>", {}},
      {"in a textarea", "<textarea><script>no</script></textarea><script>yes</script>", {"yes"}},
      {"unterminated script", "<script>tail", {"tail"}},
      {"self-closing syntax still opens", "<script/>x</script>", {"x"}},
      {"utf-8 text", "<script>\"голос\"</script>", {"\"голос\""}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(script_element_texts(c.html), c.texts) << c.name;
}

}  // namespace
}  // namespace ulmaren::tools
