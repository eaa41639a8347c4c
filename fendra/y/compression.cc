/*
 * Compresses and decompresses single Zstandard frames with contexts kept per thread. Decompression
 * has two paths: a frame with a plausible recorded size is decoded in one call into a buffer of
 * that size, and others are streamed into a buffer that doubles up to the caller's limit.
 * Decompression failures pass through DecompressError, which gives them a common prefix.
 */
#include "fendra/y/compression.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace fendra::y {

namespace {

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

ZSTD_CCtx* ThreadCCtx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* ThreadDCtx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
  return ctx.get();
}

Status DecompressError(std::string_view why) {
  return Wrap(Status::Error(std::string(why)), "failed to decompress");
}

// Sets s to n bytes without initialising them (they are overwritten next).
void ResizeUninit(std::string* s, size_t n) {
  s->resize_and_overwrite(n, [](char*, size_t m) { return m; });
}

}  // namespace

StatusOr<size_t> ZSTDCompress(char* dst, size_t dstCap, std::string_view src, int level) {
  ZSTD_CCtx* ctx = ThreadCCtx();
  if (ctx == nullptr) return Status::Error("zstd: cannot create compression context");
  size_t n = ZSTD_compressCCtx(ctx, dst, dstCap, src.data(), src.size(), level);
  if (ZSTD_isError(n)) return Status::Errorf("zstd: {}", ZSTD_getErrorName(n));
  return n;
}

StatusOr<std::string> ZSTDDecompress(std::string_view src, size_t sizeHint, size_t maxSize) {
  ZSTD_DCtx* ctx = ThreadDCtx();
  if (ctx == nullptr) return DecompressError("zstd: cannot create decompression context");
  // An earlier call on this thread may have failed in the middle of a frame; the reset drops that
  // state before the context is reused.
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  std::string out;
  unsigned long long contentSize = ZSTD_getFrameContentSize(src.data(), src.size());
  // The recorded size comes from the input, so it is held against the hint and the limit before
  // memory is reserved for it. With a hint of 4096, a recorded 8191 is decoded in one step and
  // 8192 is streamed.
  if (contentSize != ZSTD_CONTENTSIZE_UNKNOWN && contentSize != ZSTD_CONTENTSIZE_ERROR &&
      contentSize < 2 * static_cast<unsigned long long>(sizeHint) && contentSize <= maxSize) {
    ResizeUninit(&out, static_cast<size_t>(contentSize));
    size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), src.data(), src.size());
    if (ZSTD_isError(n)) return DecompressError(ZSTD_getErrorName(n));
    if (n != out.size()) return DecompressError("zstd: frame shorter than its content size");
    return out;
  }
  // A hint of 4096 starts with 4915 bytes, and a hint of 16 is raised to 64. The inner max keeps
  // clamp's upper bound from falling below its lower one, which would be undefined.
  ResizeUninit(&out,
               std::clamp<size_t>(sizeHint + sizeHint / 5, 64, std::max<size_t>(maxSize, 64)));
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    size_t rc = ZSTD_decompressStream(ctx, &ob, &in);
    produced = ob.pos;
    if (ZSTD_isError(rc)) return DecompressError(ZSTD_getErrorName(rc));
    if (rc == 0) break;  // the frame is complete
    if (ob.pos < ob.size) {
      // Room is left, so the decoder is starved: the input ended inside the frame.
      if (in.pos == in.size) return DecompressError("zstd: truncated frame");
      continue;
    }
    if (out.size() >= maxSize) return DecompressError("zstd: frame larger than allowed");
    // Growing keeps the bytes already decoded, and the next output buffer resumes at produced.
    ResizeUninit(&out, std::min(maxSize, out.size() * 2));
  }
  if (in.pos != in.size) return DecompressError("zstd: trailing bytes after the frame");
  out.resize(produced);
  return out;
}

}  // namespace fendra::y
