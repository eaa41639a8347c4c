// Hot primitives of the shared layer: CRC-32C (hardware against the table
// fallback) and the engine's key comparison.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "fendra/y/crc32c.h"
#include "fendra/y/keys.h"

namespace {

// The generator restarts from seed 1 on each call, so equal sizes give equal bytes and both CRC
// benchmarks checksum the same data.
std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(1);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_Crc32cHardware(benchmark::State& state) {
  if (!fendra::y::crc32c::HasHardware()) {
    // The return has to follow, since SkipWithError only marks the run and does not leave the
    // function.
    state.SkipWithError("no SSE4.2");
    return;
  }
  std::string data = RandomBytes(state.range(0));
  for (auto _ : state) {
    // Without DoNotOptimize the unused checksum could let the compiler drop the call being timed.
    benchmark::DoNotOptimize(fendra::y::crc32c::ExtendHardware(0, data.data(), data.size()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32cHardware)->Arg(4096)->Arg(1 << 20);

void BM_Crc32cPortable(benchmark::State& state) {
  std::string data = RandomBytes(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(fendra::y::crc32c::ExtendPortable(0, data.data(), data.size()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32cPortable)->Arg(4096)->Arg(1 << 20);

// 24-byte versioned keys (16-byte user keys), half sharing their user key.
void BM_CompareKeys24(benchmark::State& state) {
  std::mt19937_64 rng(2);
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) {
    std::string user = RandomBytes(16);
    // Neighbouring pairs differ in their first byte, so the timed comparisons alternate: keys 0
    // and 1 share a user key and need the version, keys 1 and 2 part at byte 0.
    user[0] = static_cast<char>(i % 4);
    keys.push_back(fendra::y::KeyWithTs(user, rng() % 1000));
    keys.push_back(fendra::y::KeyWithTs(user, rng() % 1000));
  }
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps over the 2048 keys: at i = 2047 the last key is compared with key 0.
    benchmark::DoNotOptimize(fendra::y::CompareKeys(keys[i & 2047], keys[(i + 1) & 2047]));
    ++i;
  }
}
BENCHMARK(BM_CompareKeys24);

}  // namespace

BENCHMARK_MAIN();
