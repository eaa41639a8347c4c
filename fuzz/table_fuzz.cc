// Table open and full iteration over any image: Table::OpenTable on a file
// (or OpenInMemoryTable), then every key forwards and backwards, seeks,
// the bloom filter, key splits and the checksum pass.
//   mode bits 0-1: compression the table is opened with (none, Snappy,
//                  Zstandard, none).
//   mode bit 2:    encrypted with a fixed data key.
//   mode bits 3-4: checksum verification mode.
//   mode bit 5:    recompute the index checksum record first.
//   mode bit 6:    open from a file (otherwise in memory).
//   mode bit 7:    no block cache.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fendra/table/table.h"
#include "fendra/table/table_iterator.h"
#include "fendra/y/mmap_file.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/table_fuzz_util.h"

using namespace fendra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ModedInput in = fuzz::SplitMode(data, size);
  table::Options opts = fuzz::FuzzTableOptions(in.mode);
  std::string image(in.rest);
  if (in.mode & 32) fuzz::FixTableIndexChecksum(&image);

  StatusOr<table::TableRef> t = Status::Error("unset");
  if (in.mode & 64) {
    const std::string path = fuzz::ScratchDir() + "/000001.sst";
    fuzz::WriteWholeFile(path, image);
    auto mf = y::MmapFile::Open(y::DefaultFileSystem(), path, O_RDONLY, 0);
    if (!mf.ok()) return 0;
    t = table::Table::OpenTable(std::move(*mf), opts);
  } else {
    t = table::Table::OpenInMemoryTable(image, 1, opts);
  }
  if (!t.ok()) return 0;
  fuzz::ReadWholeTable(*t);
  (*t)->Close().IgnoreError();
  t->release().IgnoreError();
  return 0;
}
