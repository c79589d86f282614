// Verifying a 100 MB package signed with the pre-hashed algorithm, against
// the minisign command verifying the same file with the same key in the
// same run. Prints the ratio ours / minisign's; the target is <= 1.1.
//
//   <builddir>/bin/update_verify_bench [rounds]
//
// The two are measured in alternation, round after round, and compared by
// their medians, so that load from other processes hits both alike. Wall
// time and CPU time (user + system; for minisign its own process's) are
// both shown: on a busy machine the CPU ratio is the steadier one.
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "update/minisign.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPackageBytes = 100u * 1000u * 1000u;

struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
};

double cpuMs(const rusage& u) {
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Runs a command with its output discarded; `usage` receives its own rusage.
int runQuiet(std::vector<std::string> argv, rusage* usage = nullptr) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  rusage ignored{};
  wait4(pid, &status, 0, usage != nullptr ? usage : &ignored);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string toBase64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

template <class F>
Sample measureSelf(F&& work) {
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  auto start = std::chrono::steady_clock::now();
  work();
  auto end = std::chrono::steady_clock::now();
  getrusage(RUSAGE_THREAD, &after);
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          cpuMs(after) - cpuMs(before)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (sodium_init() < 0) return 1;

  std::string pattern = (fs::temp_directory_path() / "ulmaren-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path dir = pattern;
  fs::path package = dir / "package.exe";
  fs::path public_key = dir / "bench.pub";
  fs::path secret_key = dir / "bench.key";
  fs::path signature = dir / "package.exe.minisig";

  std::string bytes(kPackageBytes, '\0');
  unsigned char seed[randombytes_SEEDBYTES] = {42};
  randombytes_buf_deterministic(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), seed);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  std::ofstream(package, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  if (runQuiet({"minisign", "-G", "-W", "-p", public_key, "-s", secret_key}) != 0 ||
      runQuiet({"minisign", "-S", "-s", secret_key, "-m", package, "-x", signature}) != 0) {
    std::cerr << "minisign is needed for this benchmark\n";
    fs::remove_all(dir);
    return 1;
  }
  std::string key_b64 = toBase64(readAll(public_key));
  std::string sig_b64 = toBase64(readAll(signature));
  if (!ulmaren::update::minisign::parse_signature(sig_b64)->prehashed) return 1;

  std::vector<double> wall[2], cpu[2];  // minisign, ours
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    rusage child{};
    auto start = std::chrono::steady_clock::now();
    ok &= runQuiet({"minisign", "-V", "-H", "-q", "-p", public_key, "-x", signature, "-m", package},
                   &child) == 0;
    auto end = std::chrono::steady_clock::now();
    wall[0].push_back(std::chrono::duration<double, std::milli>(end - start).count());
    cpu[0].push_back(cpuMs(child));

    Sample mem = measureSelf(
        [&] { ok &= ulmaren::update::minisign::verify_detached(key_b64, sig_b64, bytes).ok(); });
    wall[1].push_back(mem.wall_ms);
    cpu[1].push_back(mem.cpu_ms);
  }
  fs::remove_all(dir);
  if (!ok) {
    std::cerr << "a verification failed\n";
    return 1;
  }

  // The update verifies the download where it already is, in memory; the
  // command reads the same bytes from the page cache.
  const char* names[2] = {"minisign -V (baseline)", "ulmaren, package in memory"};
  std::cout << "100 MB package, pre-hashed (ED) signature, median of " << rounds
            << " alternating rounds\n";
  std::cout << std::fixed << std::setprecision(1);
  for (int i = 0; i < 2; ++i) {
    std::cout << "  " << std::left << std::setw(42) << names[i] << std::right << " wall "
              << std::setw(7) << median(wall[i]) << " ms   cpu " << std::setw(7) << median(cpu[i])
              << " ms";
    if (i > 0) {
      std::cout << std::setprecision(2) << "   ratio wall " << median(wall[i]) / median(wall[0])
                << ", cpu " << median(cpu[i]) / median(cpu[0]) << std::setprecision(1);
    }
    std::cout << '\n';
  }
  std::cout << "target: ratio <= 1.1\n";
  return 0;
}
