// The workloads that read a loaded key set: point reads warm, with half
// the tables in the block cache, of missing keys and beside a writer, and
// the ordered walks and seeks (for stores with a public iterator).
#pragma once

#include <string>

#include "bench/engine_bench/engine.h"
#include "bench/engine_bench/flags.h"
#include "bench/engine_bench/result.h"

namespace engine_bench {

void ReadRandom(const Flags& f, Engine& e, const std::string& dir, Result* r);
void ReadRandomHalfCache(const Flags& f, Engine& e, const std::string& dir, Result* r);
void ReadMissing(const Flags& f, Engine& e, const std::string& dir, Result* r);
void ReadWhileWriting(const Flags& f, Engine& e, const std::string& dir, Result* r);
void ReadSeq(const Flags& f, Engine& e, const std::string& dir, Result* r);
void ReadReverse(const Flags& f, Engine& e, const std::string& dir, Result* r);
void SustainedRead(const Flags& f, Engine& e, const std::string& dir, Result* r);
void SeekRandom(const Flags& f, Engine& e, const std::string& dir, Result* r);
void PrefixScan(const Flags& f, Engine& e, const std::string& dir, Result* r);

}  // namespace engine_bench
