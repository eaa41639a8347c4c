// fendra table: one table file's properties and, on request, its entries.
//
// A table does not record its own compression or data key: the manifest
// does. The file's directory is read as an engine directory for them; a
// table the manifest does not name (an unfinished flush's leftover) is
// opened as unencrypted, with the compression under which its first block
// verifies.
#include <fmt/format.h>

#include <filesystem>

#include "fendra/meta.h"
#include "fendra/options/compression_checksum.h"
#include "fendra/table/table_format.h"
#include "fendra/table/table_iterator.h"
#include "fendra/value_pointer.h"
#include "fendra/y/quote.h"
#include "tools/fendra/commands.h"
#include "tools/fendra/common.h"
#include "tools/fendra/engine_dir.h"

namespace fendra::tool {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: fendra table FILE [--entries] [--master-key-file F]\n"
    "The properties of one table file (.sst): entries, blocks, sizes, compression,\n"
    "checksum algorithm, data key id, key range and bloom filter size; with\n"
    "--entries one line per entry: key @version, meta bits, then the value or\n"
    "the value-log pointer.\n";

constexpr flagSpec kFlags[] = {{"entries", false}, {"master-key-file", true}};

std::string checksumName(y::ChecksumAlgorithm a) {
  switch (a) {
    case y::ChecksumAlgorithm::CRC32C:
      return "crc32c";
    case y::ChecksumAlgorithm::XXHash64:
      return "xxhash64";
  }
  return fmt::format("unknown ({})", static_cast<int>(a));
}

// The table's entry as one line of text.
std::string entryText(std::string_view key, const y::ValueStruct& v) {
  std::string line = fmt::format("{} meta={:#04x} user_meta={:#04x} expires_at={}", KeyText(key),
                                 v.Meta, v.UserMeta, v.ExpiresAt);
  if (v.Meta & bitDelete) return line + " deleted";
  if ((v.Meta & bitValuePointer) && v.Value.size() == vptrSize) {
    valuePointer vp;
    vp.Decode(v.Value);
    return line + fmt::format(" vlog={}:{}+{}", vp.Fid, vp.Offset, vp.Len);
  }
  return line + " value=" + y::Quote(v.Value);
}

}  // namespace

int RunTable(std::span<char* const> argv) {
  int exit = kExitOK;
  auto args = ParseCommand(kUsage, argv, kFlags, 1, 1, &exit);
  if (!args) return exit;
  const fs::path file = args->positional[0];
  const auto id = table::ParseFileID(file.filename().string());
  std::error_code ec;
  if (!id || !fs::is_regular_file(file, ec)) {
    return Fail(fmt::format("{} is not a table file (NNNNNN.sst)", y::Quote(file.string())),
                kExitUsage);
  }
  StatusOr<std::string> key = MasterKeyOf(*args);
  if (!key.ok()) return Fail(key.status().message(), kExitUsage);
  const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
  auto d = engineDir::Open(parent.string(), *key);
  if (!d.ok()) return Fail(d.status().message(), kExitUsage);

  std::string origin;
  std::unique_ptr<openedTable> t;
  Status openErr;
  auto m = (*d)->ReadManifest();
  const TableManifest* tm = nullptr;
  if (m.ok()) {
    if (auto it = m->state.Tables.find(*id); it != m->state.Tables.end()) tm = &it->second;
  }
  if (tm != nullptr) {
    origin = fmt::format("level {} (MANIFEST)", tm->Level);
    auto opened = (*d)->OpenTable(file.string(), *tm);
    if (opened.ok()) t = std::move(*opened);
    openErr = opened.status();
  } else {
    // A damaged MANIFEST should not hide the tables it would have named:
    // read the file on its own, saying why its level is unknown.
    origin = m.ok() ? "not named by MANIFEST"
                    : fmt::format("MANIFEST unreadable ({})", m.status().message());
    for (auto c : {options::CompressionType::Snappy, options::CompressionType::ZSTD,
                   options::CompressionType::None}) {
      auto opened = (*d)->OpenTable(file.string(), TableManifest{.Compression = c});
      if (!opened.ok()) {
        openErr = opened.status();
        continue;
      }
      table::Table& candidate = ***opened;
      openErr = candidate.OffsetsLength() == 0 ? OkStatus() : candidate.VerifyBlock(0, false);
      if (openErr.ok()) {
        t = std::move(*opened);
        break;
      }
    }
  }
  if (t == nullptr) {
    return Fail(fmt::format("{}: {}", file.string(), openErr.message()), kExitProblems);
  }
  table::Table& tb = **t;
  Out(fmt::format(
      "file {}\nid {}\n{}\nsize {}\nentries {}\nblocks {}\nuncompressed_size {}\n"
      "on_disk_size {}\nindex_size {}\nbloom_filter_size {}\nstale_data_size {}\n"
      "max_version {}\ncompression {}\nchecksum {}\ndata_key {}\nsmallest {}\nbiggest {}\n",
      file.string(), *id, origin, tb.Size(), tb.KeyCount(), tb.OffsetsLength(),
      tb.UncompressedSize(), tb.OnDiskSize(), tb.IndexSize(), tb.BloomFilterSize(),
      tb.StaleDataSize(), tb.MaxVersion(), options::CompressionTypeName(tb.CompressionType()),
      checksumName(tb.IndexChecksumAlgorithm()), tb.KeyID(), KeyText(tb.Smallest()),
      KeyText(tb.Biggest())));
  if (!args->Has("entries")) return kExitOK;
  table::Iterator it(t->Share(), table::NOCACHE);
  for (it.Rewind(); it.Valid(); it.Next()) Out(entryText(it.Key(), it.Value()) + "\n");
  Status err = it.status();
  it.Close().IgnoreError();
  if (!err.ok()) return Fail(fmt::format("{}: {}", file.string(), err.message()), kExitProblems);
  return kExitOK;
}

}  // namespace fendra::tool
