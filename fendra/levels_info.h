// What the engine reports about its tree: one TableInfo per table and one
// LevelInfo per level (DB::Tables, DB::Levels). Plain values, copied out.
#pragma once

#include <cstdint>
#include <string>

namespace fendra {

struct TableInfo {
  uint64_t ID = 0;
  int Level = 0;
  std::string Left;   // smallest versioned key
  std::string Right;  // biggest versioned key
  uint32_t KeyCount = 0;
  uint32_t OnDiskSize = 0;
  uint32_t StaleDataSize = 0;
  uint32_t UncompressedSize = 0;
  uint64_t MaxVersion = 0;
  uint32_t IndexSz = 0;
  uint32_t BloomFilterSize = 0;
};

struct LevelInfo {
  int Level = 0;
  int NumTables = 0;
  int64_t Size = 0;
  int64_t TargetSize = 0;
  int64_t TargetFileSize = 0;
  bool IsBaseLevel = false;
  double Score = 0;
  double Adjusted = 0;
  int64_t StaleDatSize = 0;
};

}  // namespace fendra
