/*
 * Builds a database directory with known contents, maps the byte ranges inside its files, and
 * checks how such a directory reads back. MakeDamageSubject fills one DamageLayout: want comes
 * from the writes themselves, log spans from LogRecords, table offsets from TableLayout, manifest
 * and registry spans from LengthPrefixed. A caller can change bytes at those offsets and hand want
 * to OpenAndReadAll, which sorts what it meets into lost, altered and extra keys and a first
 * error.
 */
#include "fendra/testing/damage.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "fendra/db.h"
#include "fendra/dir_lock.h"
#include "fendra/errors.h"
#include "fendra/fb/table_index_generated.h"
#include "fendra/iterator.h"
#include "fendra/key_registry.h"
#include "fendra/log_file.h"
#include "fendra/manifest.h"
#include "fendra/txn.h"
#include "fendra/y/file.h"
#include "fendra/y/keys.h"

namespace fendra::testutil {

namespace fs = std::filesystem;

namespace {

// The value follows from key and i alone. With "t0004" and 4 it is "t0004=" plus 300 times 'e',
// 306 bytes and so above the 256-byte value threshold; with "t0005" and 5 it is 36 bytes and stays
// below.
std::string ValueOf(const std::string& key, int i) {
  size_t n = i % 4 == 0 ? 300 : 30;
  return key + "=" + std::string(n, static_cast<char>('a' + i % 26));
}

StatusOr<std::string> ReadFile(const std::string& path) {
  auto f = y::OpenExistingFile(y::DefaultFileSystem(), path, y::kReadOnly);
  if (!f.ok()) return f.status();
  auto all = f->ReadAll();
  // ReadAll has already succeeded or failed here, so its result stands and a close error on a
  // read-only file is dropped.
  f->Close().IgnoreError();
  return all;
}

// The records of a file made of (length, CRC) heads and bodies from start.
std::vector<RecordSpan> LengthPrefixed(std::string_view data, size_t start) {
  std::vector<RecordSpan> out;
  size_t pos = start;
  // Start must not lie past the end of data, because the subtraction is unsigned. Comparing len
  // with the bytes left, not adding it to pos first, keeps a huge len from wrapping. A cut-off
  // head or body ends the walk without an error. With start 8 and a len of 20, the span is {8, 28}
  // and the next head is at 36.
  while (data.size() - pos >= 8) {
    uint32_t len = y::GetUint32BE(data.data() + pos);
    if (data.size() - pos - 8 < len) break;
    out.push_back({static_cast<uint32_t>(pos), 8 + len, ""});
    pos += 8 + len;
  }
  return out;
}

Status LogRecords(const std::string& path, const std::string& encryptionKey,
                  std::vector<RecordSpan>* out) {
  KeyRegistryOptions kro;
  kro.Dir = fs::path(path).parent_path().string();
  kro.ReadOnly = true;
  kro.EncryptionKey = encryptionKey;
  // The log file below borrows this registry by raw pointer, so reg is declared first and outlives
  // it.
  auto reg = OpenKeyRegistry(kro);
  if (!reg.ok()) return reg.status();
  uint32_t fid = 0;
  if (!parseLogFid(fs::path(path).stem().string(), &fid)) return Status::Error("bad log name");
  logFile lf(fid, path, reg->get(), logFileSettings{.SyncWrites = false, .ReadOnly = true});
  auto opened = lf.open(O_RDONLY, 0, 0);
  if (!opened.ok()) return opened.status();
  // Spans are appended as entries are met, so out may already hold some when an error is returned.
  auto end = lf.iterate(0, [&](const Entry& e, const valuePointer& vp) {
    out->push_back({vp.Offset, vp.Len, std::string(y::ParseKey(e.Key))});
    return OkStatus();
  });
  // Closing comes before the check of end, so the file is closed after a failed iteration too; the
  // iteration error then wins over a close error.
  Status s = lf.close();
  if (!end.ok()) return end.status();
  return s;
}

Status TableLayout(const std::string& path, bool plain, DamageLayout* l) {
  auto data = ReadFile(path);
  if (!data.ok()) return data.status();
  std::string_view d = *data;
  l->tableSize = d.size();
  // The table is read from its end backwards: checksum length, checksum, index length, index. With
  // 5000 bytes, c = 8 and indexLen = 200, the index length lies at 4984 and the index starts at
  // 4784.
  uint32_t c = y::GetUint32BE(d.data() + d.size() - 4);
  uint32_t indexLen = y::GetUint32BE(d.data() + d.size() - 8 - c);
  l->indexLen = indexLen;
  l->indexStart = static_cast<uint32_t>(d.size() - 8 - c - indexLen);
  // An encrypted index cannot be parsed as a flatbuffer, so blocks stays empty and only the index
  // range and table size are set.
  if (!plain) return OkStatus();
  // An aligned copy: the index lies at any alignment in the file.
  const std::string indexBytes(d.substr(l->indexStart, indexLen));
  const fb::TableIndex* index = fb::GetTableIndex(indexBytes.data());
  for (const fb::BlockOffset* bo : *index->Offsets()) {
    BlockSpan b;
    b.offset = bo->Offset();
    b.len = bo->Len();
    // A block is read backwards as well. For offset 1000 and len 1000, checksumLen is 1996; a
    // checksum of 8 bytes puts checksum at 1988 and count at 1984; 10 entries of 4 bytes each put
    // entryOffsets at 1944.
    uint32_t end = b.offset + b.len;
    b.checksumLen = end - 4;
    uint32_t chk = y::GetUint32BE(d.data() + b.checksumLen);
    b.checksum = b.checksumLen - chk;
    b.count = b.checksum - 4;
    uint32_t n = y::GetUint32BE(d.data() + b.count);
    b.entryOffsets = b.count - 4 * n;
    l->blocks.push_back(b);
  }
  return OkStatus();
}

}  // namespace

Options DamageOptions(const std::string& dir, const std::string& encryptionKey) {
  // Zero compactors keep background compaction from rewriting the tables that the layout
  // describes.
  Options o = DefaultOptions(dir)
                  .WithLogger(nullptr)
                  .WithMemTableSize(1 << 20)
                  .WithValueThreshold(256)
                  .WithValueLogFileSize(1 << 20)
                  .WithBlockSize(1024)
                  .WithNumCompactors(0);
  if (encryptionKey.empty()) return o.WithCompression(options::CompressionType::None);
  return o.WithEncryptionKey(encryptionKey).WithIndexCacheSize(1 << 20);
}

void CopyDir(const std::string& from, const std::string& to) {
  // Clearing the target first matters because copy_file refuses to overwrite an existing file.
  // These filesystem calls report failure by throwing, not through a Status.
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) {
    if (e.path().filename() == lockFile) continue;
    fs::copy_file(e.path(), fs::path(to) / e.path().filename());
  }
}

StatusOr<DamageLayout> MakeDamageSubject(const std::string& dir, const std::string& encryptionKey) {
  DamageLayout l;
  l.encryptionKey = encryptionKey;
  // The sessions run in a sibling directory, so dir receives only the copy and never an open
  // database.
  const std::string live = dir + ".live";
  fs::remove_all(live);
  Options opt = DamageOptions(live, encryptionKey);
  auto put = [&l](DB& db, const std::vector<std::pair<std::string, int>>& keys) {
    return db.Update([&](Txn* txn) {
      for (const auto& [key, i] : keys) {
        // The expected value is stored before Set; if the transaction fails, the whole function
        // returns that error and the layout is discarded.
        l.want[key] = ValueOf(key, i);
        RETURN_IF_ERROR(txn->Set(key, l.want[key]));
      }
      return OkStatus();
    });
  };
  {
    auto db = DB::Open(opt);
    if (!db.ok()) return db.status();
    for (int b = 0; b < 20; ++b) {
      std::vector<std::pair<std::string, int>> keys;
      for (int i = b * 10; i < b * 10 + 10; ++i) keys.emplace_back(fmt::format("t{:04d}", i), i);
      RETURN_IF_ERROR(put(**db, keys));
    }
    RETURN_IF_ERROR((*db)->Close());
  }
  {
    auto db = DB::Open(opt);
    if (!db.ok()) return db.status();
    for (int i = 0; i < 40; ++i) RETURN_IF_ERROR(put(**db, {{fmt::format("m{:04d}", i), i}}));
    // Sync must precede the copy so the writes are in the files, and the copy must precede Close
    // so the write-ahead log still holds the "m" keys.
    RETURN_IF_ERROR((*db)->Sync());
    CopyDir(live, dir);
    RETURN_IF_ERROR((*db)->Close());
  }
  fs::remove_all(live);

  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".mem")) l.memFile = name;
    if (name.ends_with(".vlog")) l.vlogFiles.push_back(name);
    if (name.ends_with(".sst")) l.tableFile = name;
  }
  // The directory iterator promises no order, so sorting makes the list repeatable.
  std::sort(l.vlogFiles.begin(), l.vlogFiles.end());
  if (l.memFile.empty() || l.tableFile.empty() || l.vlogFiles.size() != 2) {
    return Status::Error("the subject lacks a file kind");
  }
  RETURN_IF_ERROR(LogRecords((fs::path(dir) / l.memFile).string(), encryptionKey, &l.memRecords));
  for (const std::string& v : l.vlogFiles) {
    RETURN_IF_ERROR(LogRecords((fs::path(dir) / v).string(), encryptionKey, &l.vlogRecords[v]));
  }
  RETURN_IF_ERROR(TableLayout((fs::path(dir) / l.tableFile).string(), encryptionKey.empty(), &l));
  auto manifest = ReadFile((fs::path(dir) / manifestFilename).string());
  if (!manifest.ok()) return manifest.status();
  l.manifestRecords = LengthPrefixed(*manifest, manifestHeaderSize);
  auto registry = ReadFile((fs::path(dir) / KeyRegistryFileName).string());
  if (!registry.ok()) return registry.status();
  l.registryRecords = LengthPrefixed(*registry, keyRegistryHeaderSize);
  return l;
}

DamageOutcome OpenAndReadAll(const Options& opt, const std::map<std::string, std::string>& want) {
  DamageOutcome out;
  auto db = DB::Open(opt);
  if (!db.ok()) {
    out.error = db.status();
    return out;
  }
  out.opened = true;
  // Only the first error is kept; later ones, often its consequences, do not replace it.
  auto note = [&out](const Status& s) {
    if (!s.ok() && out.error.ok()) out.error = s;
  };
  for (const auto& kv : want) {
    // Named copies: clang 14 does not capture structured bindings.
    const std::string& key = kv.first;
    const std::string& value = kv.second;
    Status s = (*db)->View([&](Txn* txn) {
      auto item = txn->Get(key);
      if (!item.ok()) return item.status();
      auto v = (*item)->ValueCopy();
      if (!v.ok()) return v.status();
      // A wrong value is recorded but not returned as an error, so altered can fill while error
      // stays ok.
      if (*v != value) out.altered.push_back(key);
      return OkStatus();
    });
    if (Is(s, ErrKeyNotFound)) {
      out.lost.push_back(key);
    } else {
      note(s);
    }
  }
  note((*db)->View([&](Txn* txn) {
    auto it = txn->NewIterator(DefaultIteratorOptions());
    for (it->Rewind(); it->Valid(); it->Next()) {
      std::string key = it->Item()->KeyCopy();
      if (!want.contains(key)) out.extra.push_back(key);
      auto v = it->Item()->ValueCopy();
      if (!v.ok()) return v.status();
    }
    // Iteration also ends when it fails, so the loop's end alone does not prove that every key was
    // listed. The status is taken before the iterator is closed.
    Status s = it->Error();
    it->Close();
    return s;
  }));
  note((*db)->Close());
  return out;
}

}  // namespace fendra::testutil
