#pragma once

#include <string>
#include <string_view>

namespace ulmaren::platform {

// The page side of the credential bridge, shared by every web view's
// bootstrap script: a JavaScript function expression that takes the
// transport's `send(text)` and, in the app origin's top-level document only,
// defines window.ulmarenCredentials (get, set, remove, each a promise) and
// returns the function the transport hands every reply to. Anywhere else it
// defines nothing and returns null. Ids start at a random point per document,
// so a reply meant for a document that has since been replaced matches
// nothing in the new one.
std::string credential_client_script(std::string_view app_origin);

}  // namespace ulmaren::platform
