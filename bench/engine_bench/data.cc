#include "bench/engine_bench/data.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace engine_bench {
namespace {

// 2 MiB of random lowercase letters, made once: a value takes a slice at a
// random offset instead of drawing each byte, so that making values costs
// every engine little and the same.
const std::string& Pool() {
  static const std::string pool = [] {
    std::mt19937_64 rng(0x5eed);
    std::string p(2 << 20, 'a');
    for (char& c : p) c = static_cast<char>('a' + rng() % 26);
    return p;
  }();
  return pool;
}

constexpr std::array<const char*, 8> kMetrics = {"loss",       "accuracy", "lr",     "grad_norm",
                                                 "throughput", "epoch",    "status", "checkpoint"};

}  // namespace

std::string Key(int64_t i) { return fmt::format("{:016d}", i); }

std::string MissingKey(int64_t i) {
  std::string k = Key(i);
  k.back() = 'x';
  return k;
}

ValueGen::ValueGen(uint64_t seed) : rng_(seed) { (void)Pool(); }

std::string ValueGen::Value(size_t n) {
  const std::string& pool = Pool();
  const size_t half = std::min(n / 2, pool.size());
  std::string v(n, 'v');
  const size_t off = rng_() % (pool.size() - half + 1);
  std::memcpy(v.data(), pool.data() + off, half);
  return v;
}

// Keys like "exp-042/run-0007/grad_norm/000123" (26 to 34 bytes), values
// like {"doubleValue":0.8123}\n or {"stringValue":"..."}\n (17 to 59 bytes).
std::vector<KV> CollectorGen::Batch(size_t n) {
  std::vector<KV> out;
  out.reserve(n);
  const std::string& pool = Pool();
  for (size_t i = 0; i < n; ++i) {
    const char* metric = kMetrics[rng_() % kMetrics.size()];
    std::string key = fmt::format("exp-{:03d}/run-{:04d}/{}/{:06d}", rng_() % 1000, rng_() % 10000,
                                  metric, step_++ % 1000000);
    std::string value;
    switch (rng_() % 3) {
      case 0:
        value = fmt::format("{{\"doubleValue\":{:.{}f}}}\n",
                            static_cast<double>(rng_() % 100000) / 1e5, 1 + rng_() % 8);
        break;
      case 1:
        value = fmt::format("{{\"intValue\":\"{}\"}}\n", rng_() % 100000000);
        break;
      default: {
        const size_t len = 1 + rng_() % 40;  // 20 + len bytes in all
        value = fmt::format("{{\"stringValue\":\"{}\"}}\n",
                            std::string_view(pool.data() + rng_() % (pool.size() - len), len));
      }
    }
    out.push_back(KV{std::move(key), std::move(value)});
  }
  return out;
}

}  // namespace engine_bench
