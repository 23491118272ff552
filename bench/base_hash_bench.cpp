// MD5 against OpenSSL's MD5 on the same buffer (bytes per second of ours, and the ratio
// ours / OpenSSL in throughput), and UUID generation per second from 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/md5_hash.h"
#include "base/uuid.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> MakeBuffer(size_t size) {
  std::vector<uint8_t> buffer(size);
  uint32_t x = 1;
  for (uint8_t& b : buffer) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return buffer;
}

double TimeOurs(const std::vector<uint8_t>& buffer, int repeats) {
  const auto start = Clock::now();
  for (int i = 0; i < repeats; ++i) {
    cmn::MD5Hash h;
    h.CalculateHash(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(h.GetHashDataPtr());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimeOpenSsl(const std::vector<uint8_t>& buffer, int repeats, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const auto start = Clock::now();
  for (int i = 0; i < repeats; ++i) {
    EVP_Digest(buffer.data(), buffer.size(), digest, &length, md, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Md5VsOpenSsl(benchmark::State& state) {
  const auto buffer = MakeBuffer(static_cast<size_t>(state.range(0)));
  // Small buffers are hashed many times per timing so the clock reads do not dominate.
  const int repeats = static_cast<int>(std::max<int64_t>(1, (1 << 20) / state.range(0)));
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (!md) {
    state.SkipWithError("OpenSSL has no MD5");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double o = TimeOurs(buffer, repeats);
    theirs += TimeOpenSsl(buffer, repeats, md);
    ours += o;
    state.SetIterationTime(o);
  }
  EVP_MD_free(md);
  const double bytes = static_cast<double>(state.iterations()) * repeats * buffer.size();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["openssl_MBps"] = bytes / theirs / 1e6;
  state.counters["ratio_vs_openssl"] = theirs / ours;  // above 1: faster than OpenSSL
}
BENCHMARK(BM_Md5VsOpenSsl)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseManualTime();

void BM_UuidGenerate(benchmark::State& state) {
  Random::UUIDdata id;
  for (auto _ : state) {
    id.Generate();
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UuidGenerate)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
