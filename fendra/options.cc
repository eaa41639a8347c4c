/*
 * Builds, checks and parses the engine's settings record. A caller starts from DefaultOptions,
 * changes fields through the copying builders or through FromSuperFlag, and then passes the result
 * to checkAndSetOptions, which is where ranges and combinations are checked and the batch limits
 * are derived. FromSuperFlag splits its text into name=value items and looks each name up in a
 * table of setters, each bound to one field; compression goes to its own parser because it can set
 * two fields. Builders and parser work on a copy, so the source record is never changed, while
 * checkAndSetOptions edits its argument in place.
 */
#include "fendra/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>

#include "fendra/y/duration.h"

namespace fendra {

Options DefaultOptions(std::string path) {
  Options opt;
  // Copied here because the next line moves path away; swapping the two would leave Dir with a
  // moved-from string.
  opt.Dir = path;
  opt.ValueDir = std::move(path);
  opt.Logger = defaultLogger(loggingLevel::INFO);
  return opt;
}

// The checks run in a fixed order and the first failure returns at once, so opt may already hold
// new derived limits when an error comes back. The derived fields are recomputed from MemTableSize
// on each call, so they must not be set by hand beforehand.
Status checkAndSetOptions(Options& opt) {
  if (opt.NumCompactors == 1) return Status::Error("Cannot have 1 compactor. Need at least 2");
  if (opt.InMemory && (!opt.Dir.empty() || !opt.ValueDir.empty())) {
    return Status::Error("Cannot use fendra in Disk-less mode with Dir or ValueDir set");
  }
  // Multiplying before dividing keeps the integer result exact to the unit: 15 * 67108864 / 100
  // gives 10066329. This must precede the next two assignments and the ValueThreshold check, which
  // read it.
  opt.maxBatchSize = (15 * opt.MemTableSize) / 100;
  // Rounds down: 10066329 / 96 gives 104857 entries for the default memtable.
  opt.maxBatchCount = opt.maxBatchSize / kMaxNodeSizeForBatch;
  opt.maxValueThreshold =
      static_cast<double>(std::min<int64_t>(maxValueThresholdLimit, opt.maxBatchSize));
  if (opt.VLogPercentile < 0.0 || opt.VLogPercentile > 1.0) {
    return Status::Error("vlogPercentile must be within range of 0.0-1.0");
  }
  // The fixed cap is tested before the batch cap, so a threshold of 1048577 gets this message
  // whatever the memtable size.
  if (opt.ValueThreshold > maxValueThresholdLimit) {
    return Status::Errorf("Invalid ValueThreshold, must be less or equal to {}",
                          maxValueThresholdLimit);
  }
  // Shrinking the memtable alone can trip this. With MemTableSize 4194304 the batch limit is
  // 629145, below the default threshold of 1048576; 6990507 is the smallest memtable that still
  // accepts that default.
  if (opt.ValueThreshold > opt.maxBatchSize) {
    return Status::Errorf(
        "Valuethreshold {} greater than max batch size of {}. Either reduce opt.ValueThreshold or "
        "increase opt.BaseTableSize.",
        opt.ValueThreshold, opt.maxBatchSize);
  }
  // Both ends are accepted: 1048576 and 2147483647 pass, 1048575 and 2147483648 do not.
  if (opt.ValueLogFileSize < (1 << 20) || opt.ValueLogFileSize > 2147483647LL) {
    return Status::Error("Invalid ValueLogFileSize, must be in range [1MB, 2GB)");
  }
  // Corrected silently rather than refused, so setting both flags is not an error.
  if (opt.ReadOnly) opt.CompactL0OnClose = false;
  // Snappy is the default compression, so turning the block cache off also means choosing None and
  // leaving the key empty.
  bool needCache = opt.Compression != options::CompressionType::None || !opt.EncryptionKey.empty();
  if (needCache && opt.BlockCacheSize == 0) {
    return Status::Error("BlockCacheSize should be set since compression/encryption are enabled");
  }
  // Beyond the documented checks: combinations that would let the engine
  // write tables it cannot read back, or divide by zero when sizing caches.
  if (!opt.EncryptionKey.empty() && opt.IndexCacheSize <= 0) {
    // IndexCacheSize defaults to 0, so a caller who sets a key has to set this budget as well.
    return Status::Error(
        "IndexCacheSize should be set since encryption is enabled: encrypted tables are read "
        "through the index cache");
  }
  if (opt.BlockCacheSize > 0 && opt.BlockSize <= 0) {
    return Status::Error("BlockSize must be positive when the block cache is enabled");
  }
  // Tests whether 5% of the memtable size, cut to an integer, is still at least 1: 20 gives 1 and
  // passes, 19 gives 0.95, which becomes 0 and is refused.
  if (opt.IndexCacheSize > 0 &&
      static_cast<int64_t>(static_cast<double>(opt.MemTableSize) * 0.05) <= 0) {
    return Status::Error("MemTableSize must be at least 20 when the index cache is enabled");
  }
  return OkStatus();
}

// Stamps out one builder per use. The source object stays as it was and the copy shares its Logger
// and FileSystem pointers; moving v spares a second copy of strings and pointers.
#define FENDRA_WITH(Name, Field, Type)  \
  Options Options::Name(Type v) const { \
    Options o = *this;                  \
    o.Field = std::move(v);             \
    return o;                           \
  }
// The builder name and the field name are separate arguments because they can differ, as in
// WithExternalMagic, which sets ExternalMagicVersion. Each use must match a declaration in the
// struct.
FENDRA_WITH(WithDir, Dir, std::string)
FENDRA_WITH(WithValueDir, ValueDir, std::string)
FENDRA_WITH(WithSyncWrites, SyncWrites, bool)
FENDRA_WITH(WithNumVersionsToKeep, NumVersionsToKeep, int)
FENDRA_WITH(WithNumGoroutines, NumGoroutines, int)
FENDRA_WITH(WithReadOnly, ReadOnly, bool)
FENDRA_WITH(WithMetricsEnabled, MetricsEnabled, bool)
FENDRA_WITH(WithLogger, Logger, std::shared_ptr<fendra::Logger>)
FENDRA_WITH(WithFileSystem, FileSystem, std::shared_ptr<y::FileSystem>)
FENDRA_WITH(WithBaseTableSize, BaseTableSize, int64_t)
FENDRA_WITH(WithLevelSizeMultiplier, LevelSizeMultiplier, int)
FENDRA_WITH(WithMaxLevels, MaxLevels, int)
FENDRA_WITH(WithValueThreshold, ValueThreshold, int64_t)
FENDRA_WITH(WithVLogPercentile, VLogPercentile, double)
FENDRA_WITH(WithNumMemtables, NumMemtables, int)
FENDRA_WITH(WithMemTableSize, MemTableSize, int64_t)
FENDRA_WITH(WithBloomFalsePositive, BloomFalsePositive, double)
FENDRA_WITH(WithBlockSize, BlockSize, int)
FENDRA_WITH(WithNumLevelZeroTables, NumLevelZeroTables, int)
FENDRA_WITH(WithNumLevelZeroTablesStall, NumLevelZeroTablesStall, int)
FENDRA_WITH(WithBaseLevelSize, BaseLevelSize, int64_t)
FENDRA_WITH(WithValueLogFileSize, ValueLogFileSize, int64_t)
FENDRA_WITH(WithValueLogMaxEntries, ValueLogMaxEntries, uint32_t)
FENDRA_WITH(WithNumCompactors, NumCompactors, int)
FENDRA_WITH(WithCompactL0OnClose, CompactL0OnClose, bool)
FENDRA_WITH(WithEncryptionKey, EncryptionKey, std::string)
FENDRA_WITH(WithEncryptionKeyRotationDuration, EncryptionKeyRotationDuration,
            std::chrono::nanoseconds)
FENDRA_WITH(WithCompression, Compression, options::CompressionType)
FENDRA_WITH(WithVerifyValueChecksum, VerifyValueChecksum, bool)
FENDRA_WITH(WithChecksumVerificationMode, ChecksumVerificationMode,
            options::ChecksumVerificationMode)
FENDRA_WITH(WithBlockCacheSize, BlockCacheSize, int64_t)
FENDRA_WITH(WithInMemory, InMemory, bool)
FENDRA_WITH(WithZSTDCompressionLevel, ZSTDCompressionLevel, int)
FENDRA_WITH(WithBypassLockGuard, BypassLockGuard, bool)
FENDRA_WITH(WithIndexCacheSize, IndexCacheSize, int64_t)
FENDRA_WITH(WithDetectConflicts, DetectConflicts, bool)
FENDRA_WITH(WithNamespaceOffset, NamespaceOffset, int)
FENDRA_WITH(WithExternalMagic, ExternalMagicVersion, uint16_t)
#undef FENDRA_WITH

Options Options::WithLoggingLevel(loggingLevel level) const {
  // Whatever logger the source held, a caller's own included, is replaced in the copy, so call
  // WithLogger after this one to keep a custom logger.
  Options o = *this;
  o.Logger = defaultLogger(level);
  return o;
}

// ---- settings text ----

namespace {

// Returns a view into the same characters, valid only as long as they are; blank input gives an
// empty view. The casts matter because std::isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

template <typename T>
bool ParseInt(std::string_view s, T* out) {
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be consumed: "12x" fails although 12 has by then been stored in out. A
  // number too large for T fails too, so 65536 is refused for a uint16_t field.
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool ParseBool(std::string_view s, bool* out) {
  // Only these exact spellings count; mixed case such as "tRUE" is refused.
  static const std::map<std::string_view, bool> kBools = {
      {"1", true},    {"t", true},      {"T", true},      {"true", true},
      {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"false", false}, {"FALSE", false}, {"False", false}};
  auto it = kBools.find(s);
  if (it == kBools.end()) return false;
  *out = it->second;
  return true;
}

bool ParseDouble(std::string_view s, double* out) {
  // Without this test an empty text would pass, since strtod would stop at the start, which is
  // also the end.
  if (s.empty()) return false;
  // strtod needs a terminating null, which a string_view does not promise.
  std::string tmp(s);
  char* end = nullptr;
  *out = std::strtod(tmp.c_str(), &end);
  return end == tmp.c_str() + tmp.size();
}

Status ParseCompression(std::string_view text, Options* o) {
  // A bare number names the type by its value.
  int64_t n;
  if (ParseInt(text, &n)) {
    // Keeps the cast below within the three enumerators. The numeric form leaves
    // ZSTDCompressionLevel as it was.
    if (n < 0 || n > 2) {
      return Status::Errorf("ERROR: Invalid format or compression type. Got: {}", text);
    }
    o->Compression = static_cast<options::CompressionType>(n);
    return OkStatus();
  }
  std::string_view type = text;
  // Used when the text is just "zstd", and it overwrites any level set before. In a settings text,
  // zstdcompressionlevel therefore has to come after compression to have effect.
  int level = 3;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    // At most one colon is allowed: "zstd:7" is split into type and level, "zstd:1:2" is refused.
    if (text.find(':', colon + 1) != std::string_view::npos) {
      return Status::Error("ERROR: Invalid fendra.compression argument");
    }
    type = text.substr(0, colon);
    if (!ParseInt(text.substr(colon + 1), &level)) {
      return Status::Errorf("ERROR: Invalid format or compression type. Got: {}", text);
    }
    if (level <= 0) {
      return Status::Errorf("ERROR: compression level({}) must be greater than zero", level);
    }
  }
  if (type == "zstd") {
    o->Compression = options::CompressionType::ZSTD;
    o->ZSTDCompressionLevel = level;
  } else if (type == "snappy") {
    o->Compression = options::CompressionType::Snappy;
  } else if (type == "none") {
    o->Compression = options::CompressionType::None;
  } else {
    return Status::Errorf("ERROR: compression type ({}) invalid", type);
  }
  return OkStatus();
}

using Setter = std::function<bool(std::string_view, Options*)>;

// The lambda captures a pointer to member, not an object, so one table entry serves whichever
// Options is passed in. T comes from the field, which makes ParseInt enforce that field's own
// range.
template <typename T>
Setter IntSetter(T Options::*field) {
  return [field](std::string_view v, Options* o) { return ParseInt(v, &(o->*field)); };
}
Setter BoolSetter(bool Options::*field) {
  return [field](std::string_view v, Options* o) { return ParseBool(v, &(o->*field)); };
}
Setter DoubleSetter(double Options::*field) {
  return [field](std::string_view v, Options* o) { return ParseDouble(v, &(o->*field)); };
}
Setter StringSetter(std::string Options::*field) {
  return [field](std::string_view v, Options* o) {
    o->*field = std::string(v);
    return true;
  };
}

const std::map<std::string, Setter, std::less<>>& Setters() {
  // Built on first use and deliberately not freed, so it stays usable during program shutdown.
  // Keys must be in lower case because FromSuperFlag lowers each name before the lookup.
  static const auto* setters = new std::map<std::string, Setter, std::less<>>{
      {"dir", StringSetter(&Options::Dir)},
      {"valuedir", StringSetter(&Options::ValueDir)},
      {"syncwrites", BoolSetter(&Options::SyncWrites)},
      {"numversionstokeep", IntSetter(&Options::NumVersionsToKeep)},
      {"readonly", BoolSetter(&Options::ReadOnly)},
      {"inmemory", BoolSetter(&Options::InMemory)},
      {"metricsenabled", BoolSetter(&Options::MetricsEnabled)},
      {"numgoroutines", IntSetter(&Options::NumGoroutines)},
      {"memtablesize", IntSetter(&Options::MemTableSize)},
      {"basetablesize", IntSetter(&Options::BaseTableSize)},
      {"baselevelsize", IntSetter(&Options::BaseLevelSize)},
      {"levelsizemultiplier", IntSetter(&Options::LevelSizeMultiplier)},
      {"tablesizemultiplier", IntSetter(&Options::TableSizeMultiplier)},
      {"maxlevels", IntSetter(&Options::MaxLevels)},
      {"vlogpercentile", DoubleSetter(&Options::VLogPercentile)},
      {"valuethreshold", IntSetter(&Options::ValueThreshold)},
      {"nummemtables", IntSetter(&Options::NumMemtables)},
      {"blocksize", IntSetter(&Options::BlockSize)},
      {"bloomfalsepositive", DoubleSetter(&Options::BloomFalsePositive)},
      {"blockcachesize", IntSetter(&Options::BlockCacheSize)},
      {"indexcachesize", IntSetter(&Options::IndexCacheSize)},
      {"numlevelzerotables", IntSetter(&Options::NumLevelZeroTables)},
      {"numlevelzerotablesstall", IntSetter(&Options::NumLevelZeroTablesStall)},
      {"valuelogfilesize", IntSetter(&Options::ValueLogFileSize)},
      {"valuelogmaxentries", IntSetter(&Options::ValueLogMaxEntries)},
      {"numcompactors", IntSetter(&Options::NumCompactors)},
      {"compactl0onclose", BoolSetter(&Options::CompactL0OnClose)},
      {"lmaxcompaction", BoolSetter(&Options::LmaxCompaction)},
      {"zstdcompressionlevel", IntSetter(&Options::ZSTDCompressionLevel)},
      {"verifyvaluechecksum", BoolSetter(&Options::VerifyValueChecksum)},
      {"encryptionkey", StringSetter(&Options::EncryptionKey)},
      {"encryptionkeyrotationduration",
       [](std::string_view v, Options* o) {
         auto d = y::ParseDuration(v);
         if (!d.ok()) return false;
         o->EncryptionKeyRotationDuration = *d;
         return true;
       }},
      {"bypasslockguard", BoolSetter(&Options::BypassLockGuard)},
      {"checksumverificationmode",
       [](std::string_view v, Options* o) {
         int m;
         // The order matters: m has no value until ParseInt succeeds, and the range test guards
         // the cast below.
         if (!ParseInt(v, &m) || m < 0 || m > 3) return false;
         o->ChecksumVerificationMode = static_cast<options::ChecksumVerificationMode>(m);
         return true;
       }},
      {"detectconflicts", BoolSetter(&Options::DetectConflicts)},
      {"namespaceoffset", IntSetter(&Options::NamespaceOffset)},
      {"externalmagicversion", IntSetter(&Options::ExternalMagicVersion)},
  };
  return *setters;
}

}  // namespace

StatusOr<Options> Options::FromSuperFlag(std::string_view text) const {
  // All items are applied to this copy. An error drops it, so a caller never sees half-applied
  // settings.
  Options o = *this;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = Trim(text.substr(start, end - start));
    // Advanced before any continue, or a skipped item would repeat forever. After the last item
    // end equals text.size(), so start lands one past it and the loop stops.
    start = end + 1;
    // Allows empty text, doubled semicolons and a trailing one.
    if (item.empty()) continue;
    // Splits at the first equals sign, so a value may itself contain more of them. A semicolon
    // cannot appear in a value, since it ends the item.
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return Status::Errorf("settings text: \"{}\" is not of the form name=value", item);
    }
    std::string name(Trim(item.substr(0, eq)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = Trim(item.substr(eq + 1));
    if (name == "compression") {
      RETURN_IF_ERROR(ParseCompression(value, &o));
      continue;
    }
    auto it = Setters().find(name);
    if (it == Setters().end()) {
      return Status::Errorf("settings text: unknown option \"{}\"", name);
    }
    // Items run from left to right, so when a name is repeated the last one wins.
    if (!it->second(value, &o)) {
      // The key is a secret: never echo it.
      if (name == "encryptionkey") return Status::Error("settings text: invalid encryptionkey");
      return Status::Errorf("settings text: invalid value \"{}\" for {}", value, name);
    }
  }
  // Ranges and combinations are still unchecked here: "numcompactors=1" parses well and is refused
  // later by checkAndSetOptions.
  return o;
}

}  // namespace fendra
