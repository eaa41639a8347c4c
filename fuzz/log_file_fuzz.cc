// Log-file iteration over any file: logFile::iterate on a write-ahead log
// (".mem") or a value-log file (".vlog"), plain or encrypted, and for a
// write-ahead log the memtable replay on top (openMemTable, which cuts the
// log at its valid end).
//   mode bit 0: encrypted: the key id field is set to the registry's data key.
//   mode bit 1: a value-log file (otherwise a write-ahead log).
//   mode bit 2: recompute the record checksums first.
//   mode bit 3: leave the key id field as the input has it.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fendra/key_registry.h"
#include "fendra/log_file.h"
#include "fendra/memtable.h"
#include "fendra/y/keys.h"
#include "fuzz/fuzz_util.h"

using namespace fendra;

namespace {

KeyRegistry* Registry() {
  static KeyRegistry* const reg = [] {
    KeyRegistryOptions kro;
    kro.Dir = fuzz::ScratchDir();
    kro.EncryptionKey = std::string(32, 'k');
    auto r = OpenKeyRegistry(kro);
    if (!r.ok()) std::abort();
    auto key = (*r)->LatestDataKey();  // data key 1
    if (!key.ok() || *key == nullptr || (*key)->key_id() != 1) std::abort();
    return r->release();
  }();
  return reg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ModedInput in = fuzz::SplitMode(data, size);
  KeyRegistry* reg = Registry();
  std::string bytes(in.rest);
  if (!(in.mode & 8) && bytes.size() >= logKeyIDSize) {
    y::PutUint64BE(bytes.data(), (in.mode & 1) ? 1 : 0);
  }
  if (in.mode & 4) fuzz::FixLogRecordCRCs(&bytes, vlogHeaderSize);
  const bool vlog = in.mode & 2;
  const uint32_t fid = 7;
  const std::string path = fuzz::ScratchDir() + (vlog ? "/000007.vlog" : "/00007.mem");
  fuzz::WriteWholeFile(path, bytes);

  {
    logFile lf(fid, path, reg, logFileSettings{.SyncWrites = false, .ReadOnly = true});
    auto opened = lf.open(O_RDONLY, 0, 0);
    if (opened.ok()) {
      uint32_t last = 0;
      auto end = lf.iterate(0, [&](const Entry& e, const valuePointer& vp) {
        // Records come in file order and lie inside the file.
        if (vp.Offset < vlogHeaderSize || vp.Offset < last ||
            uint64_t{vp.Offset} + vp.Len > bytes.size() || e.Key.empty()) {
          std::abort();
        }
        last = vp.Offset + vp.Len;
        return OkStatus();
      });
      // The valid end lies inside the file, past the last record delivered;
      // a file without room for its header ends where the header would.
      if (end.ok() && (*end > std::max<uint64_t>(bytes.size(), vlogHeaderSize) || *end < last)) {
        std::abort();
      }
      lf.close().IgnoreError();
    }
  }
  if (!vlog) {
    Options opt = DefaultOptions(fuzz::ScratchDir()).WithLogger(nullptr).WithMemTableSize(1 << 16);
    auto mt = openMemTable(opt, reg, fid, O_RDWR);
    (void)mt;  // released here: the log goes with it
  }
  std::remove(path.c_str());
  return 0;
}
