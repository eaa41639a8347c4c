#include "bench/engine_bench/engine.h"

#include <cstdio>
#include <cstdlib>

namespace engine_bench {

void Die(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "engine_bench: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  // Quick exit: the store's background threads may still run, and static
  // destructors must not race them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

std::unique_ptr<Engine> NewEngine(std::string_view name) {
  if (name == "fendra") return NewFendraEngine();
  if (name == "rocksdb") return NewRocksDBEngine();
  if (name == "leveldb") return NewLevelDBEngine();
  return nullptr;
}

}  // namespace engine_bench
