// Writes the seed corpus of the fuzz targets: small real files of the
// engine (a manifest, logs, key registries, discard statistics, tables and
// their blocks) and hand-made argument lists, values and pairs. Each seed
// is the target's mode byte (where it has one) followed by the bytes.
//
//   make_fuzz_seeds <fuzz/corpus directory>
//
// The output is deterministic but for the random IVs and data keys of
// encrypted files; run it again only when a format changes.
#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/v1/common.pb.h"
#include "fendra/discard_stats.h"
#include "fendra/fb/table_index_generated.h"
#include "fendra/key_registry.h"
#include "fendra/log_file.h"
#include "fendra/manifest.h"
#include "fendra/meta.h"
#include "fendra/table/builder.h"
#include "fendra/table/table_format.h"
#include "fendra/y/file.h"
#include "fendra/y/keys.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/table_fuzz_util.h"

namespace {

namespace fs = std::filesystem;
using namespace fendra;
using trelvin::proto::common::v1::AnyValue;
using trelvin::proto::common::v1::KeyValueList;

// Set by main before any seed function runs, because Seed builds every output path from it.
fs::path outDir;

// Ends the whole run with exit code 1 at the first failed step. std::exit still runs the exit
// handlers, so the scratch directory is removed, while seeds already written stay in place.
void Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.ToString().c_str());
    std::exit(1);
  }
}

// A file that cannot be opened gives an empty string and no error, so callers first check that the
// writer has closed it successfully.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces a seed of the same name and leaves other files in the target's directory alone, so a
// renamed seed leaves its old file behind.
void Seed(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(outDir / target);
  std::ofstream out(outDir / target / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The counterpart of fuzz::SplitMode: Moded(0, "") is a single zero byte, which the target splits
// into mode 0 and an empty rest.
std::string Moded(uint8_t mode, std::string_view bytes) {
  return std::string(1, static_cast<char>(mode)) + std::string(bytes);
}

// A fresh scratch directory below the system's temporary directory.
std::string Scratch(const std::string& name) {
  fs::path p = fs::path(fuzz::ScratchDir()) / name;
  // Clearing the directory makes the opens that follow create new files. Using a name twice in one
  // run would therefore delete the files of its first use.
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

void ManifestSeeds() {
  std::string dir = Scratch("manifest");
  auto m = helpOpenOrCreateManifestFile(y::DefaultFileSystem(), dir, false, 0, 10000);
  Check(m.status(), "manifest");
  Check(m->file->addChanges({newCreateChange(1, 0, 0, options::CompressionType::Snappy),
                             newCreateChange(2, 1, 3, options::CompressionType::ZSTD)}),
        "manifest changes");
  // One batch deletes table 1 and creates table 3, so a replay has to apply a removal as well as
  // additions and ends with tables 2 and 3.
  Check(m->file->addChanges(
            {newDeleteChange(1), newCreateChange(3, 6, 0, options::CompressionType::None)}),
        "manifest changes");
  Check(m->file->close(), "manifest close");
  std::string bytes = ReadFile(fs::path(dir) / manifestFilename);
  Seed("manifest_fuzz", "three_records", Moded(0, bytes));
  // The mode bits are those of the manifest target: 1 recomputes the checksums, 2 goes through the
  // read-write open, and 3 does both.
  Seed("manifest_fuzz", "three_records_fixed", Moded(1, bytes));
  Seed("manifest_fuzz", "three_records_open", Moded(2, bytes));
  // Three bytes short, the last record claims more bytes than are left, which is the torn tail a
  // replay must cope with.
  Seed("manifest_fuzz", "torn", Moded(0, bytes.substr(0, bytes.size() - 3)));
  Seed("manifest_fuzz", "header_only", Moded(3, bytes.substr(0, manifestHeaderSize)));
}

// A log with plain entries, a finished transaction, a value pointer and an
// unfinished transaction at its end.
std::string LogImage(const std::string& dir, const std::string& name, KeyRegistry* reg) {
  std::string path = dir + "/" + name;
  uint32_t fid = 0;
  // The file id comes from the name, so the name passed in must have the form the engine gives its
  // logs, such as 00001.mem.
  parseLogFid(fs::path(name).stem().string(), &fid);
  logFile lf(fid, path, reg, logFileSettings{});
  Check(lf.open(O_CREAT | O_RDWR, 1 << 16, 1 << 16).status(), "log open");
  std::string buf;
  auto write = [&](std::string key, uint64_t ts, std::string value, uint8_t meta) {
    Entry e = NewEntry(y::KeyWithTs(key, ts), std::move(value));
    e.meta = meta;
    Check(lf.writeEntry(&buf, e), "log write");
  };
  write("a", 1, "first", 0);
  write("b", 2, std::string(40, 'v'), bitDelete);
  // Both entries and the end marker carry timestamp 3, and the marker's value is the same number
  // in decimal. Change them together, or the transaction no longer agrees with its marker.
  write("c", 3, "in a transaction", bitTxn);
  write("d", 3, "in the same one", bitTxn);
  write(std::string(txnKey), 3, "3", bitFinTxn);
  valuePointer vp{.Fid = 1, .Len = 60, .Offset = 20};
  std::string vpBytes(vptrSize, '\0');
  vp.Encode(vpBytes.data());
  write("e", 4, vpBytes, bitValuePointer);
  write("f", 5, "never finished", bitTxn);
  // Read while the log is still open, then handed to close as the end of the written records. The
  // image is read back only after that close has succeeded.
  uint32_t end = lf.writeOffset();
  Check(lf.close(end), "log close");
  return ReadFile(path);
}

void LogSeeds() {
  std::string dir = Scratch("logs");
  KeyRegistryOptions kro;
  kro.Dir = dir;
  auto plain = OpenKeyRegistry(kro);
  Check(plain.status(), "registry");
  std::string mem = LogImage(dir, "00001.mem", plain->get());
  std::string vlog = LogImage(dir, "000001.vlog", plain->get());
  Check((*plain)->Close(), "registry close");

  std::string edir = Scratch("elogs");
  kro.Dir = edir;
  // The same master key as the log target's own registry. Data keys are random, though, so the
  // target decrypts these records with a different data key from the one that wrote them.
  kro.EncryptionKey = std::string(32, 'k');
  auto keyed = OpenKeyRegistry(kro);
  Check(keyed.status(), "keyed registry");
  std::string emem = LogImage(edir, "00001.mem", keyed->get());
  Check((*keyed)->Close(), "keyed registry close");

  Seed("log_file_fuzz", "mem", Moded(0, mem));
  Seed("log_file_fuzz", "mem_fixed", Moded(4, mem));
  Seed("log_file_fuzz", "vlog", Moded(2, vlog));
  // Bit 0 makes the target store key id 1 in the header, and bit 2 makes it recompute the record
  // checksums afterwards.
  Seed("log_file_fuzz", "mem_encrypted", Moded(1 | 4, emem));
  // The write-ahead image serves here as well, since the target chooses the file name, and with it
  // the kind of log, from mode bit 1.
  Seed("log_file_fuzz", "vlog_encrypted", Moded(1 | 2 | 4, emem));
  Seed("log_file_fuzz", "mem_torn", Moded(0, mem.substr(0, mem.size() - 5)));
  // Bit 3 keeps the key id field as written. The image stops where the first record would start,
  // so there is nothing to iterate.
  Seed("log_file_fuzz", "header_only", Moded(8, mem.substr(0, vlogHeaderSize)));
}

void RegistrySeeds() {
  std::string dir = Scratch("registry");
  KeyRegistryOptions kro;
  kro.Dir = dir;
  {
    auto r = OpenKeyRegistry(kro);
    Check(r.status(), "registry");
    Check((*r)->Close(), "registry close");
  }
  std::string plain = ReadFile(fs::path(dir) / KeyRegistryFileName);
  Seed("key_registry_fuzz", "plain", Moded(0, plain));
  Seed("key_registry_fuzz", "plain_read_only", Moded(8, plain));

  dir = Scratch("keyed_registry");
  kro.Dir = dir;
  kro.EncryptionKey = std::string(16, 'm');  // the target's master key
  // With a lifetime of one nanosecond the first data key has expired by the second LatestDataKey
  // call, which then adds another. That is how the file comes to hold two keys.
  kro.EncryptionKeyRotationDuration = std::chrono::nanoseconds(1);
  {
    auto r = OpenKeyRegistry(kro);
    Check(r.status(), "keyed registry");
    Check((*r)->LatestDataKey().status(), "data key");
    Check((*r)->LatestDataKey().status(), "data key");
    Check((*r)->Close(), "keyed registry close");
  }
  std::string keyed = ReadFile(fs::path(dir) / KeyRegistryFileName);
  Seed("key_registry_fuzz", "two_keys", Moded(1, keyed));
  Seed("key_registry_fuzz", "two_keys_fixed", Moded(1 | 2 | 4, keyed));
  Seed("key_registry_fuzz", "two_keys_read_only", Moded(1 | 8, keyed));
  // The last record loses four bytes, so the checksum repair stops before it and the open meets a
  // torn tail.
  Seed("key_registry_fuzz", "torn", Moded(1 | 2 | 4, keyed.substr(0, keyed.size() - 4)));
}

void DiscardSeeds() {
  // Each slot is a file id and a discard count, both 8 bytes big-endian. File 1 gets 4096 and file
  // 3 gets 100, and the remaining 32 bytes stay zero as free slots.
  std::string slots(64, '\0');
  y::PutUint64BE(slots.data(), 1);
  y::PutUint64BE(slots.data() + 8, 4096);
  y::PutUint64BE(slots.data() + 16, 3);
  y::PutUint64BE(slots.data() + 24, 100);
  Seed("discard_fuzz", "two_slots", Moded(0, slots));
  Seed("discard_fuzz", "two_slots_read_only", Moded(1, slots));
  // 37 bytes are two whole 16-byte slots and 5 bytes of a third.
  Seed("discard_fuzz", "torn", Moded(0, slots.substr(0, 37)));
  Seed("discard_fuzz", "empty", Moded(0, ""));
}

table::Options SeedTableOptions(uint8_t mode) {
  table::Options o = fuzz::FuzzTableOptions(mode);  // the target's, so keys match
  // Small blocks give even a short table several of them: the 40 values alone take 10 * 7 + 30 * 8
  // = 310 bytes.
  o.BlockSize = 256;
  o.TableSize = 1 << 20;
  return o;
}

std::string TableImage(uint8_t mode, int n) {
  auto b = table::NewTableBuilder(SeedTableOptions(mode));
  for (int i = 0; i < n; ++i) {
    y::ValueStruct v;
    std::string value = "value-" + std::to_string(i);
    v.Value = value;
    v.UserMeta = static_cast<uint8_t>(i);
    // Mixes entries with and without an expiry. For i = 4 the key is key00004 at version 9,
    // expiring at 1004; for i = 3 the version is 10 and there is no expiry.
    v.ExpiresAt = i % 3 == 0 ? 0 : 1000 + i;
    char key[16];
    // Zero padding makes byte order match numeric order, so the keys reach the builder sorted;
    // unpadded, key10 would sort before key2.
    std::snprintf(key, sizeof key, "key%05d", i);
    b->Add(y::KeyWithTs(key, 10 - i % 3), v, 0);
  }
  std::string image = b->Finish();
  b->Close();
  return image;
}

void TableSeeds() {
  const std::vector<std::pair<std::string, uint8_t>> modes = {
      {"plain", 0},
      {"snappy", 1},
      {"zstd", 2},
      {"encrypted", 4 | 1},
      {"verified_at_open_file", 64 | (1 << 3)},
      {"verified_on_read", 2 << 3}};
  for (const auto& [name, mode] : modes) {
    // The mode is used twice, to choose the options the image is built with and as the seed's
    // first byte, so the target reads the table under matching options.
    Seed("table_fuzz", name, Moded(mode, TableImage(mode, 40)));
  }
  Seed("table_fuzz", "one_entry", Moded(0, TableImage(0, 1)));

  // Block 0 of an uncompressed, unencrypted table is the raw block itself.
  std::string image = TableImage(0, 12);
  // The image ends with index, index length, checksum record, checksum length. With 1000 bytes, c
  // = 10 and l = 200, the index length sits at 982 and the index starts at 782.
  uint32_t c = y::GetUint32BE(image.data() + image.size() - 4);
  uint32_t l = y::GetUint32BE(image.data() + image.size() - 8 - c);
  const std::string indexBytes = image.substr(image.size() - 8 - c - l, l);  // aligned
  // index points into indexBytes, which must therefore outlive it.
  const fb::TableIndex* index = fb::GetTableIndex(indexBytes.data());
  std::string first = image.substr(0, index->Offsets()->Get(0)->Len());
  Seed("block_fuzz", "plain", Moded(0, first));
  Seed("block_fuzz", "snappy", Moded(1, first));
  Seed("block_fuzz", "zstd", Moded(2, first));
  Seed("block_fuzz", "encrypted", Moded(4, first));
  Seed("block_fuzz", "verified", Moded(2 << 3, first));
  // No entries, no count, an empty checksum record: its CRC of nothing
  // matches, and the block is malformed.
  Seed("block_fuzz", "empty_matching_checksum", Moded(0, std::string(4, '\0')));
}

// These seeds have no mode byte, as the flag target splits the whole input at NUL bytes. Explicit
// lengths keep the embedded NULs, and the split literals stop a digit after \0 from being read as
// part of the octal escape.
void FlagSeeds() {
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"pid_next", std::string("-pid\0"
                               "4242",
                               9)},
      {"port_file_eq", "--port-file=/tmp/p.txt"},
      {"both", std::string("--pid=-7\0-port-file\0x.txt\0rest", 31)},
      {"help", "-h"},
      {"dashdash", std::string("--\0-pid\0"
                               "1",
                               10)},
      {"bad_syntax", "---x"},
      {"bad_pid", "-pid=12a"},
      {"missing_value", "-port-file"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : lists) Seed("flags_fuzz", name, bytes);
}

void ValueSeeds() {
  // One AnyValue is refilled for each case. The vector stores copies, so clearing v does not touch
  // the cases already added.
  std::vector<std::pair<std::string, AnyValue>> values;
  AnyValue v;
  v.set_string_value("plain \"quoted\" \\ \n\x7f é");
  values.emplace_back("string", v);
  v.Clear();
  // Written as a subtraction because 9223372036854775808 does not fit in a long long, so the
  // minimum cannot be spelled as one literal.
  v.set_int_value(-9223372036854775807LL - 1);
  values.emplace_back("int", v);
  v.Clear();
  v.set_double_value(1e21);
  values.emplace_back("double", v);
  v.Clear();
  v.set_double_value(-0.0);
  values.emplace_back("negative_zero", v);
  v.Clear();
  v.set_bool_value(false);
  values.emplace_back("bool", v);
  v.Clear();
  v.set_bytes_value(std::string("\0\1\2\xff", 4));
  values.emplace_back("bytes", v);
  v.Clear();
  values.emplace_back("nothing", v);
  v.Clear();
  auto* arr = v.mutable_array_value();
  arr->add_values()->set_double_value(0.25);
  arr->add_values()->mutable_kvlist_value();
  auto* kv = arr->add_values()->mutable_kvlist_value()->add_values();
  kv->set_key("nested");
  kv->mutable_value()->mutable_array_value()->add_values()->set_string_value("deep");
  values.emplace_back("nested", v);
  for (const auto& [name, value] : values) {
    Seed("any_value_json_fuzz", name, value.SerializeAsString());
  }

  KeyValueList list;
  // Puts every case into one list under its own name, so a single seed covers each kind of value,
  // including one with no kind set.
  for (const auto& [name, value] : values) {
    auto* p = list.add_values();
    p->set_key(name);
    *p->mutable_value() = value;
  }
  list.add_values()->set_key("");  // a pair without a value
  list.add_values()->set_key("key with: specials{}");
  // The first two bytes choose the cap, big-endian: 0x1000 gives 64 + 4096 = 4160. The length
  // argument is needed because the prefix contains a NUL.
  Seed("kvlist_text_fuzz", "all_kinds", std::string("\x10\x00", 2) + list.SerializeAsString());
  // Zero gives the smallest cap, 64 bytes. The keys alone add up to 70 bytes, so the list cannot
  // be rendered whole.
  Seed("kvlist_text_fuzz", "tight_cap", std::string("\x00\x00", 2) + list.SerializeAsString());
  // No bytes after the prefix parse as an empty list, here under a cap of 64 + 64 = 128.
  Seed("kvlist_text_fuzz", "empty", std::string("\x00\x40", 2));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <fuzz/corpus directory>\n", argv[0]);
    return 2;
  }
  outDir = argv[1];
  ManifestSeeds();
  LogSeeds();
  RegistrySeeds();
  DiscardSeeds();
  TableSeeds();
  FlagSeeds();
  ValueSeeds();
  std::printf("seeds written to %s\n", argv[1]);
  return 0;
}
