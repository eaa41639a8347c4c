// The workloads that write: fills, overwrites, synced fills, large values
// and the collector's batches. Each opens a fresh store, times its writes
// and measures write and space amplification through the close.
#pragma once

#include <string>

#include "bench/engine_bench/engine.h"
#include "bench/engine_bench/flags.h"
#include "bench/engine_bench/result.h"

namespace engine_bench {

void FillSeq(const Flags& f, Engine& e, const std::string& dir, Result* r);
void FillRandom(const Flags& f, Engine& e, const std::string& dir, Result* r);
void FillRandomBatch(const Flags& f, Engine& e, const std::string& dir, Result* r);
void Overwrite(const Flags& f, Engine& e, const std::string& dir, Result* r);
void FillSync(const Flags& f, Engine& e, const std::string& dir, Result* r);
void FillSyncThreads(const Flags& f, Engine& e, const std::string& dir, Result* r);
void LargeValue4K(const Flags& f, Engine& e, const std::string& dir, Result* r);
void LargeValue64K(const Flags& f, Engine& e, const std::string& dir, Result* r);
void LargeValue1M(const Flags& f, Engine& e, const std::string& dir, Result* r);
void Collector(const Flags& f, Engine& e, const std::string& dir, Result* r);
void Sustained(const Flags& f, Engine& e, const std::string& dir, Result* r);
void ValueLogGC(const Flags& f, Engine& e, const std::string& dir, Result* r);

}  // namespace engine_bench
