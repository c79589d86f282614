// Developer command: answers one URL of the app origin exactly as the shell does.
//
//   ulmaren-assets get URL   status line, "Name: value" header lines, an empty
//                            line (each line ends with "\n") and the body bytes
//                            on stdout; the shell's diagnostics on stderr
//   ulmaren-assets list      the table's keys, one per line
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "assets/asset_table.hpp"
#include "assets/serve.hpp"
#include "ulmaren/build_settings.hpp"

namespace {

int usage() {
  std::cerr << "usage: ulmaren-assets get URL\n"
               "       ulmaren-assets list\n";
  return 2;
}

bool write_all(std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

int get(std::string_view url) {
  namespace assets = ulmaren::assets;
  const std::optional<assets::Response> response =
      assets::serve(assets::embedded_asset_table(),
                    {ulmaren::settings::kAppOrigin, ulmaren::settings::kContentSecurityPolicy}, url,
                    std::cerr);
  if (!response) {
    std::cerr << "ulmaren-assets: nothing can be served for " << url
              << " (the asset table has no /index.html)\n";
    return 1;
  }
  std::string head = "HTTP/1.1 " + std::to_string(response->status) + " OK\n";
  for (const auto& [name, value] : response->headers) head += name + ": " + value + "\n";
  head += "\n";
  if (!write_all(head) || !write_all(response->body) || std::fflush(stdout) != 0) {
    std::cerr << "ulmaren-assets: cannot write the response\n";
    return 1;
  }
  return 0;
}

int list() {
  for (const auto& entry : ulmaren::assets::embedded_asset_table().entries) {
    std::cout << entry.key << "\n";
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "get") return get(argv[2]);
  if (argc == 2 && std::string_view(argv[1]) == "list") return list();
  return usage();
}
