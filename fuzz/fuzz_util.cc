/*
 * Makes one temporary directory per process on first use, and repairs checksums inside byte images
 * held in memory. The repairs edit the caller's string in place and compare each length found in
 * it with the bytes that remain before using it. The first length that does not fit ends the
 * repair, and the bytes from there on stay as they were.
 */
#include "fuzz/fuzz_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fendra/log_header.h"
#include "fendra/pb/fendrapb.pb.h"
#include "fendra/y/crc32c.h"
#include "fendra/y/keys.h"

namespace fendra::fuzz {

namespace {

std::string MakeScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fendra_fuzz_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return tmpl;
}

}  // namespace

const std::string& ScratchDir() {
  // Never destroyed: the exit handler that removes the directory runs after
  // the destructors of statics made before it was registered.
  static const std::string* const dir = [] {
    auto* d = new std::string(MakeScratchDir());
    // The handler's own call finds dir already initialised, so it cannot create a second
    // directory.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return d;
  }();
  return *dir;
}

void WriteWholeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void FixLengthPrefixedCRCs(std::string* data, size_t start) {
  size_t pos = start;
  // The first test keeps the unsigned subtraction from wrapping when start lies past the end.
  while (pos <= data->size() && data->size() - pos >= 8) {
    uint32_t len = y::GetUint32BE(data->data() + pos);
    if (data->size() - pos - 8 < len) break;
    uint32_t crc = y::crc32c::Value(std::string_view(*data).substr(pos + 8, len));
    y::PutUint32BE(data->data() + pos + 4, crc);
    pos += 8 + static_cast<size_t>(len);
  }
}

void FixLogRecordCRCs(std::string* data, size_t start) {
  size_t pos = start;
  while (pos < data->size()) {
    header h;
    size_t hlen = h.Decode(std::string_view(*data).substr(pos));
    if (hlen == 0) break;
    // Widened before adding, so that two large lengths cannot wrap and pass the size test.
    uint64_t body = uint64_t{h.klen} + h.vlen;
    if (data->size() - pos - hlen < body + 4) break;
    size_t crcAt = pos + hlen + static_cast<size_t>(body);
    y::PutUint32BE(data->data() + crcAt,
                   y::crc32c::Value(std::string_view(*data).substr(pos, crcAt - pos)));
    pos = crcAt + 4;
  }
}

void FixTableIndexChecksum(std::string* image) {
  const size_t size = image->size();
  if (size < 8) return;
  uint64_t c = y::GetUint32BE(image->data() + size - 4);
  // Keeps chkStart at 4 or more, so the index length before it can be read: 100 bytes with c = 10
  // give chkStart 86 and l at 82.
  if (c > size - 8) return;
  uint64_t chkStart = size - 4 - c;
  uint64_t l = y::GetUint32BE(image->data() + chkStart - 4);
  if (l > chkStart - 4) return;
  uint64_t indexStart = chkStart - 4 - l;
  fendrapb4::Checksum chk;
  chk.set_algo(fendrapb4::Checksum::CRC32C);
  chk.set_sum(y::crc32c::Value(std::string_view(*image).substr(indexStart, l)));
  std::string rec = chk.SerializeAsString();
  // The new record may differ in length from the old one, so the length word after it is rewritten
  // too.
  image->resize(chkStart);
  image->append(rec);
  char tail[4];
  y::PutUint32BE(tail, static_cast<uint32_t>(rec.size()));
  image->append(tail, 4);
}

}  // namespace fendra::fuzz
