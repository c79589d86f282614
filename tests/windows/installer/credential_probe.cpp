// Stores or reads one credential in the store the installed program uses
// (the default profile's DPAPI store), so the installer test can show that an
// upgrade or an uninstall leaves the member's credentials alone.
//
//   ulmaren_credential_probe write KEY VALUE   exit status 0 when stored
//   ulmaren_credential_probe read KEY          prints the value; 1 when absent

#include <iostream>
#include <string>

#include "platform/credential_store.hpp"
#include "platform/web_view_host.hpp"

int main(int argc, char** argv) {
  namespace platform = ulmaren::platform;
  const std::string verb = argc > 1 ? argv[1] : "";
  if (!((verb == "write" && argc == 4) || (verb == "read" && argc == 3))) {
    std::cerr << "usage: ulmaren_credential_probe write KEY VALUE | read KEY\n";
    return 2;
  }
  auto profile = platform::default_profile_dir();
  if (!profile) {
    std::cerr << profile.error().message << '\n';
    return 2;
  }
  const auto store = platform::create_credential_store(profile.value());
  if (verb == "write") {
    auto written = store->write(argv[2], argv[3]);
    if (!written) std::cerr << written.error().message << '\n';
    return written ? 0 : 2;
  }
  auto value = store->read(argv[2]);
  if (!value) {
    std::cerr << value.error().message << '\n';
    return 2;
  }
  if (!value.value()) return 1;
  std::cout << *value.value();
  return 0;
}
