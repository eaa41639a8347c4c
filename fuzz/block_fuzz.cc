// Block decoding over any raw block: the input (after the mode byte) is the
// decoded bytes of a data block (entries, entry offsets, count, checksum
// record, checksum length). It is stored as the table would store it
// (compressed and encrypted as the mode says) in a one-block table with a
// valid index, which is opened in memory and read whole. Under the
// default NoVerification a block is accepted on its structure alone, so
// the entry decoding is reached without guessing a checksum.
//
// A block whose checksum matches and whose structure is malformed was
// written wrong, and reading it ends the process by design; the fuzzer
// soon learns to make checksums match (it copies compared values into its
// inputs). So a checksum record that parses and matches is changed to one
// that does not: a malformed block must then be refused as damage.
//   mode bits: as the table target's (table_fuzz_util.h): compression,
//   encryption (of the block and the index), verification mode, cache.
#include <snappy.h>

#include <cstdint>
#include <cstdlib>

#include "fendra/fb/table_index_generated.h"
#include "fendra/pb/fendrapb.pb.h"
#include "fendra/table/table.h"
#include "fendra/y/checksum.h"
#include "fendra/y/compression.h"
#include "fendra/y/crc32c.h"
#include "fendra/y/encryption.h"
#include "fendra/y/keys.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/table_fuzz_util.h"

using namespace fendra;

namespace {

const std::string kIV(16, 'i');

std::string Encrypt(std::string_view plain, const table::Options& o) {
  auto ct = y::XORBlockAllocate(plain, o.DataKey->data(), kIV);
  if (!ct.ok()) std::abort();
  return *ct + kIV;
}

// Makes a matching checksum record at the tail of a raw block not match (the
// block's tail: ... count | checksum record | checksum length (BE4)).
std::string WithoutMatchingChecksum(std::string_view block) {
  std::string out(block);
  if (out.size() < 4) return out;
  const uint64_t chkLen = y::GetUint32BE(out.data() + out.size() - 4);
  if (chkLen > out.size() - 4) return out;
  const size_t recordAt = out.size() - 4 - chkLen;
  fendrapb4::Checksum chk;
  if (!chk.ParseFromArray(out.data() + recordAt, static_cast<int>(chkLen))) return out;
  std::string_view covered = std::string_view(out).substr(0, recordAt);
  if (!y::VerifyChecksum(covered, static_cast<y::ChecksumAlgorithm>(chk.algo()), chk.sum()).ok()) {
    return out;
  }
  chk.set_sum(chk.sum() ^ 1);
  std::string record = chk.SerializeAsString();
  out.resize(recordAt);
  out += record;
  char len[4];
  y::PutUint32BE(len, static_cast<uint32_t>(record.size()));
  out.append(len, 4);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ModedInput in = fuzz::SplitMode(data, size);
  table::Options opts = fuzz::FuzzTableOptions(in.mode);
  const std::string block = WithoutMatchingChecksum(in.rest);
  std::string stored;
  switch (opts.Compression) {
    case options::CompressionType::Snappy:
      snappy::Compress(block.data(), block.size(), &stored);
      break;
    case options::CompressionType::ZSTD: {
      stored.resize(y::ZSTDCompressBound(block.size()));
      auto n = y::ZSTDCompress(stored.data(), stored.size(), block, 1);
      if (!n.ok()) std::abort();
      stored.resize(*n);
      break;
    }
    default:
      stored = block;
  }
  if (opts.DataKey != nullptr) stored = Encrypt(stored, opts);

  flatbuffers::FlatBufferBuilder fbb;
  const std::string baseKey = y::KeyWithTs("key", 1);
  auto key = fbb.CreateVector(reinterpret_cast<const uint8_t*>(baseKey.data()), baseKey.size());
  std::vector<flatbuffers::Offset<fb::BlockOffset>> offsets = {
      fb::CreateBlockOffset(fbb, key, 0, static_cast<uint32_t>(stored.size()))};
  auto offsetsVec = fbb.CreateVector(offsets);
  fb::TableIndexBuilder tb(fbb);
  tb.add_Offsets(offsetsVec);
  tb.add_MaxVersion(1);
  tb.add_KeyCount(1);
  fbb.Finish(tb.Finish());
  std::string index(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  if (opts.DataKey != nullptr) index = Encrypt(index, opts);

  fendrapb4::Checksum chk;
  chk.set_algo(fendrapb4::Checksum::CRC32C);
  chk.set_sum(y::crc32c::Value(index));
  std::string chkRecord = chk.SerializeAsString();
  std::string image = stored + index;
  char len[4];
  y::PutUint32BE(len, static_cast<uint32_t>(index.size()));
  image.append(len, 4);
  image += chkRecord;
  y::PutUint32BE(len, static_cast<uint32_t>(chkRecord.size()));
  image.append(len, 4);

  auto t = table::Table::OpenInMemoryTable(std::move(image), 1, opts);
  if (!t.ok()) return 0;
  fuzz::ReadWholeTable(*t);
  (*t)->Close().IgnoreError();
  t->release().IgnoreError();
  return 0;
}
