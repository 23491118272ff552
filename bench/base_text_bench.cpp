// UTF-8 <-> wide conversions beside a plain memcpy of the same UTF-8 bytes.
// "x_memcpy" is how many times longer the conversion takes than copying the bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/utfconv.h"

namespace {

constexpr size_t kTextBytes = 64 * 1024;

// Whole sentences are appended until the minimum is reached, so the text may exceed kTextBytes by
// less than one sentence and never ends inside a multibyte character.
std::string Repeat(const char* sentence) {
  std::string text;
  while (text.size() < kTextBytes) text += sentence;
  return text;
}

const std::string& Ascii() {
  static const std::string text =
      Repeat("Playlist block 12 starts at 18:30:00 with item \"News Intro\" (id 4711). ");
  return text;
}

// Cyrillic letters take two UTF-8 bytes but one wide character, so the conversion changes the
// length and cannot stay on a one-byte path as with Ascii().
const std::string& Cyrillic() {
  static const std::string text =
      Repeat("Блок эфира 12 начинается в 18:30:00 с элемента «Новости» (код 4711). ");
  return text;
}

// Seconds per memcpy of the text, measured once per text.
double MemcpySeconds(const std::string& text) {
  // The vector zero-fills its buffer before the clock starts, so first-touch page faults stay out
  // of the copy time.
  std::vector<char> out(text.size());
  constexpr int kRounds = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as observed; otherwise it could drop repeated
    // copies.
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

// The result string is created and destroyed inside the loop, so its allocation counts towards the
// conversion. The memcpy reference is measured after the loop, outside the benchmark's own timing.
template <typename Convert>
void RunConversion(benchmark::State& state, const std::string& utf8, Convert convert) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(convert());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utf8.size()));
  if (state.iterations() > 0) {
    // With 40 us per conversion and 4 us per copy the counter is 10.
    state.counters["x_memcpy"] = seconds / static_cast<double>(state.iterations()) / MemcpySeconds(utf8);
  }
}

void BM_Memcpy(benchmark::State& state, const std::string& utf8) {
  std::vector<char> out(utf8.size());
  for (auto _ : state) {
    std::memcpy(out.data(), utf8.data(), utf8.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utf8.size()));
}

void BM_Utf8ToWide(benchmark::State& state, const std::string& utf8) {
  RunConversion(state, utf8, [&] { return text::UTF8_UTF16(utf8); });
}

void BM_WideToUtf8(benchmark::State& state, const std::string& utf8) {
  // Prepared before the timed loop. The rate still counts UTF-8 bytes, so both directions compare
  // directly.
  const std::wstring wide = text::UTF8_UTF16(utf8);
  RunConversion(state, utf8, [&] { return text::UTF16_UTF8(wide); });
}

BENCHMARK_CAPTURE(BM_Memcpy, ascii, Ascii());
BENCHMARK_CAPTURE(BM_Utf8ToWide, ascii, Ascii());
BENCHMARK_CAPTURE(BM_WideToUtf8, ascii, Ascii());
BENCHMARK_CAPTURE(BM_Memcpy, cyrillic, Cyrillic());
BENCHMARK_CAPTURE(BM_Utf8ToWide, cyrillic, Cyrillic());
BENCHMARK_CAPTURE(BM_WideToUtf8, cyrillic, Cyrillic());

}  // namespace
