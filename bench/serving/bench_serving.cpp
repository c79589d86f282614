// Serving from memory: the time to answer /rnnoise.wasm (the largest file) and
// /index.html (with its policy computed), against bare brotli decoding of the
// same entry measured in the same run, and the heap allocations per request.
//
//   build/bin/bench-serving            (Google Benchmark flags are accepted)
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "assets/asset_table.hpp"
#include "assets/serve.hpp"
#include "ulmaren/build_settings.hpp"

// Every heap allocation of the process goes through malloc; counting there
// sees the C++ response and brotli's own decoder state alike. glibc lets an
// executable interpose malloc and reach the real one by these names.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_mallocs{0};
std::atomic<std::size_t> g_malloc_bytes{0};
std::atomic<std::size_t> g_news{0};

void count_malloc(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    g_malloc_bytes.fetch_add(size, std::memory_order_relaxed);
  }
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  count_malloc(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  count_malloc(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  count_malloc(size);
  return __libc_realloc(pointer, size);
}
void free(void* pointer) { __libc_free(pointer); }
}

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }

namespace {

namespace assets = ulmaren::assets;

const assets::ServeConfig kConfig{ulmaren::settings::kAppOrigin,
                                  ulmaren::settings::kContentSecurityPolicy};

// Diagnostics go nowhere: neither request writes one, and a stream without a
// buffer ignores output anyway.
std::ostream g_null(nullptr);

std::string url_for(const char* path) { return std::string(ulmaren::settings::kAppOrigin) + path; }

void BM_Serve(benchmark::State& state, const char* path) {
  const std::string url = url_for(path);
  for (auto _ : state) {
    auto response = assets::serve(assets::embedded_asset_table(), kConfig, url, g_null);
    if (!response) state.SkipWithError("nothing served");
    benchmark::DoNotOptimize(response->body.data());
  }
}

// The baseline: the library's plain one-shot decoder on the same entry, into a
// buffer that already exists.
void BM_BrotliOnly(benchmark::State& state, const char* key) {
  const assets::AssetEntry* entry = nullptr;
  for (const auto& e : assets::embedded_asset_table().entries) {
    if (e.key == key) entry = &e;
  }
  std::string out(entry->size, '\0');
  for (auto _ : state) {
    std::size_t size = out.size();
    BrotliDecoderDecompress(entry->compressed.size(), entry->compressed.data(), &size,
                            reinterpret_cast<std::uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK_CAPTURE(BM_Serve, rnnoise_wasm, "/rnnoise.wasm");
BENCHMARK_CAPTURE(BM_Serve, index_html, "/index.html");
BENCHMARK_CAPTURE(BM_BrotliOnly, rnnoise_wasm, "/rnnoise.wasm");
BENCHMARK_CAPTURE(BM_BrotliOnly, index_html, "/index.html");

// Keeps the median of each benchmark's repetitions for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_us[run.run_name.function_name] =
            run.GetAdjustedRealTime() * multiplier(run.time_unit) * 1e6;
        cpu_medians_us[run.run_name.function_name] =
            run.GetAdjustedCPUTime() * multiplier(run.time_unit) * 1e6;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians_us;
  std::map<std::string, double> cpu_medians_us;

 private:
  static double multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1;
      case benchmark::kMillisecond: return 1e-3;
      case benchmark::kMicrosecond: return 1e-6;
      default: return 1e-9;
    }
  }
};

struct Allocations {
  std::size_t mallocs;
  std::size_t bytes;
  std::size_t news;
  std::size_t body;
};

Allocations count_one_request(const char* path) {
  const std::string url = url_for(path);
  g_mallocs = 0;
  g_malloc_bytes = 0;
  g_news = 0;
  g_counting = true;
  std::size_t body = 0;
  {
    auto response = assets::serve(assets::embedded_asset_table(), kConfig, url, g_null);
    body = response ? response->body.size() : 0;
  }
  g_counting = false;
  return {g_mallocs, g_malloc_bytes, g_news, body};
}

// The median of single requests timed one by one, beside Google Benchmark's
// median of repetition means.
double single_request_median_us(const char* path, int samples) {
  const std::string url = url_for(path);
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto response = assets::serve(assets::embedded_asset_table(), kConfig, url, g_null);
    benchmark::DoNotOptimize(response->body.data());
    const auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Repetitions give a median; command-line flags still override these.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=15";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  std::string min_time = "--benchmark_min_time=0.1";
  args.insert(args.begin() + 1, {repetitions.data(), aggregates.data(), min_time.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nSummary (target: median under 1000 us per request)\n");
  for (const char* name : {"rnnoise_wasm", "index_html"}) {
    const char* path = std::string_view(name) == "rnnoise_wasm" ? "/rnnoise.wasm" : "/index.html";
    const std::string serve = "BM_Serve/" + std::string(name);
    const std::string brotli = "BM_BrotliOnly/" + std::string(name);
    const double serve_us = reporter.medians_us[serve];
    const double serve_cpu_us = reporter.cpu_medians_us[serve];
    const double brotli_us = reporter.medians_us[brotli];
    const double brotli_cpu_us = reporter.cpu_medians_us[brotli];
    const double single_us = single_request_median_us(path, 1001);
    const Allocations a = count_one_request(path);
    std::printf(
        "  %-14s median %7.1f us wall / %7.1f us CPU (single requests: %7.1f us wall); "
        "one-shot brotli alone %7.1f us wall / %7.1f us CPU; ratio %.2f wall, %.2f CPU\n"
        "  %-14s per request %zu mallocs, %zu bytes (%zu calls of operator new); body %zu bytes\n",
        path, serve_us, serve_cpu_us, single_us, brotli_us, brotli_cpu_us,
        brotli_us > 0 ? serve_us / brotli_us : 0.0,
        brotli_cpu_us > 0 ? serve_cpu_us / brotli_cpu_us : 0.0, "", a.mallocs, a.bytes, a.news,
        a.body);
  }
  return 0;
}
