/*
 * Runs AES-CTR through OpenSSL's EVP interface and draws random bytes from the same library.
 * NewCtx checks the key and iv and sets up a context; Update then advances that context's key
 * stream over the data. XORBlock does this in one call, while XORBlockStream reuses one context
 * over small pieces so that the joined output equals XORBlock's.
 */
#include "fendra/y/encryption.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace fendra::y {

namespace {

// Bytes encrypted per piece by XORBlockStream: small enough to live on the
// stack, large enough that the per-call overhead does not matter.
constexpr size_t kStreamChunk = 4096;

Status OpenSSLError(std::string_view what) {
  // ERR_get_error takes the oldest entry of this thread's error queue. The rest is cleared below
  // so that a later failure does not report a stale cause.
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return Status::Errorf("{}: {}", what, buf);
}

const EVP_CIPHER* CipherFor(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_ctr();
    case 24:
      return EVP_aes_192_ctr();
    case 32:
      return EVP_aes_256_ctr();
    default:
      return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A CTR context positioned at the counter block iv.
StatusOr<CtxPtr> NewCtx(std::string_view key, std::string_view iv) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) {
    return Status::Errorf("invalid AES key length {}: want 16, 24 or 32 bytes", key.size());
  }
  // EVP_EncryptInit_ex receives bare pointers without lengths, so a short iv would be read past
  // its end.
  if (iv.size() != kAESBlockSize) {
    return Status::Errorf("invalid counter block length {}: want {} bytes", iv.size(),
                          kAESBlockSize);
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSSLError("EVP_CIPHER_CTX_new");
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return OpenSSLError("EVP_EncryptInit_ex");
  }
  return ctx;
}

// Encrypts n bytes of src into dst, continuing the context's key stream.
Status Update(EVP_CIPHER_CTX* ctx, char* dst, const char* src, size_t n) {
  // A piece need not end on a block boundary, because the context remembers its place within the
  // key stream. For 3 GiB this makes three pieces of 1073741823 bytes and one of 3.
  while (n > 0) {
    // EVP takes int lengths.
    int piece = static_cast<int>(std::min<size_t>(n, INT_MAX / 2));
    int out = 0;
    if (EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(dst), &out,
                          reinterpret_cast<const unsigned char*>(src), piece) != 1) {
      return OpenSSLError("EVP_EncryptUpdate");
    }
    // CTR is a stream mode: every input byte yields one output byte at once.
    if (out != piece) return Status::Errorf("EVP_EncryptUpdate: wrote {} of {} bytes", out, piece);
    dst += piece;
    src += piece;
    n -= static_cast<size_t>(piece);
  }
  return OkStatus();
}

}  // namespace

Status XORBlock(char* dst, std::string_view src, std::string_view key, std::string_view iv) {
  StatusOr<CtxPtr> ctx = NewCtx(key, iv);
  if (!ctx.ok()) return ctx.status();
  // An empty src writes nothing, but the key and iv have been checked by then.
  return Update(ctx->get(), dst, src.data(), src.size());
}

StatusOr<std::string> XORBlockAllocate(std::string_view src, std::string_view key,
                                       std::string_view iv) {
  std::string out(src.size(), '\0');
  RETURN_IF_ERROR(XORBlock(out.data(), src, key, iv));
  return out;
}

Status XORBlockStream(const StreamWriter& w, std::string_view src, std::string_view key,
                      std::string_view iv) {
  StatusOr<CtxPtr> ctx = NewCtx(key, iv);
  if (!ctx.ok()) return Wrapf(ctx.status(), "XORBlockStream");
  char buf[kStreamChunk];
  while (!src.empty()) {
    size_t n = std::min(src.size(), sizeof(buf));
    // The context carries on from the previous piece; a new one per piece would repeat the key
    // stream from iv.
    Status s = Update(ctx->get(), buf, src.data(), n);
    // The view points into buf, which the next turn overwrites, so w must consume or copy the
    // bytes before it returns. Pieces already handed over are not taken back when a later one
    // fails.
    if (s.ok()) s = w(std::string_view(buf, n));
    if (!s.ok()) return Wrapf(s, "XORBlockStream");
    src.remove_prefix(n);
  }
  return OkStatus();
}

Status RandomBytes(char* buf, size_t n) {
  while (n > 0) {
    // RAND_bytes also takes an int length, so large requests are split.
    int piece = static_cast<int>(std::min<size_t>(n, INT_MAX / 2));
    // Success is exactly 1. On failure the buffer may be partly filled, so its contents must not
    // be used.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buf), piece) != 1) {
      return OpenSSLError("RAND_bytes");
    }
    buf += piece;
    n -= static_cast<size_t>(piece);
  }
  return OkStatus();
}

}  // namespace fendra::y
