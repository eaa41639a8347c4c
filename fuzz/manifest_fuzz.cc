// Manifest replay over any file: ReplayManifestFile, and with mode bit 1 a
// read-write open that cuts the torn tail, then an appended change.
//   mode bit 0: recompute the record checksums first.
//   mode bit 1: open through helpOpenOrCreateManifestFile (read-write).
#include <cstdint>
#include <cstdlib>

#include "fendra/manifest.h"
#include "fendra/y/file.h"
#include "fuzz/fuzz_util.h"

using namespace fendra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ModedInput in = fuzz::SplitMode(data, size);
  std::string bytes(in.rest);
  if (in.mode & 1) fuzz::FixLengthPrefixedCRCs(&bytes, manifestHeaderSize);
  const std::string& dir = fuzz::ScratchDir();
  const std::string path = dir + "/" + manifestFilename;
  fuzz::WriteWholeFile(path, bytes);

  if (in.mode & 2) {
    auto m =
        helpOpenOrCreateManifestFile(y::DefaultFileSystem(), dir, /*readOnly=*/false, 0, 10000);
    if (m.ok()) {
      uint64_t id = 1;
      while (m->manifest.Tables.contains(id)) ++id;
      Status s = m->file->addChanges({newCreateChange(id, 0, 0, options::CompressionType::None)});
      (void)s;
      m->file->close().IgnoreError();
    }
    return 0;
  }
  auto fp = y::OpenExistingFile(y::DefaultFileSystem(), path, y::kReadOnly);
  if (!fp.ok()) std::abort();
  auto r = ReplayManifestFile(*fp, 0);
  if (r.ok()) {
    if (r->validLength < static_cast<int64_t>(manifestHeaderSize) ||
        r->validLength > static_cast<int64_t>(bytes.size())) {
      std::abort();
    }
    for (const auto& [id, tm] : r->manifest.Tables) {
      if (tm.Level >= r->manifest.Levels.size() ||
          !r->manifest.Levels[tm.Level].Tables.contains(id)) {
        std::abort();
      }
    }
  }
  fp->Close().IgnoreError();
  return 0;
}
