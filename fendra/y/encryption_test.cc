/*
 * Checks the counter-mode encryption calls and the random byte source against published vectors
 * and against each other. The one-shot XORBlockAllocate is first pinned to known ciphertexts; it
 * then serves as the reference for the in-place and streaming forms. Failures are checked through
 * the returned Status, including one raised by the stream's own writer callback.
 */
#include "fendra/y/encryption.h"

#include <gtest/gtest.h>

#include <string>

namespace fendra::y {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  // Stops before an unpaired last digit, so "6bc" gives the single byte 6b.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The counter-mode vectors of NIST SP 800-38A (F.5.1, F.5.3, F.5.5), first
// two blocks: they check the cipher choice by key length and the counter's
// big-endian increment.
TEST(EncryptionTest, KnownAnswers) {
  // The last byte is ff, so the second block needs a carry: the counter's tail goes from fe ff to
  // ff 00.
  const std::string iv = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  struct Case {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"},
  };
  for (const auto& c : cases) {
    std::string key = Hex(c.key);
    auto enc = XORBlockAllocate(plain, key, iv);
    ASSERT_TRUE(enc.ok()) << enc.status();
    EXPECT_EQ(*enc, Hex(c.cipher)) << key.size() * 8 << "-bit key";
    auto dec = XORBlockAllocate(*enc, key, iv);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, plain) << "the same operation decrypts";

    // Source and destination are the same buffer here, so the output may overwrite only input
    // already consumed.
    std::string inPlace = plain;
    ASSERT_TRUE(XORBlock(inPlace.data(), inPlace, key, iv).ok());
    EXPECT_EQ(inPlace, *enc);
  }
}

TEST(EncryptionTest, StreamMatchesOneShotAcrossPieces) {
  std::string key(32, 'k');
  std::string iv(16, '\xff');  // the counter wraps around on the second block
  std::string src(10000, '\0');
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 7);
  std::string streamed;
  int pieces = 0;
  Status s = XORBlockStream(
      [&](std::string_view p) {
        streamed.append(p);
        ++pieces;
        return OkStatus();
      },
      src, key, iv);
  ASSERT_TRUE(s.ok()) << s;
  // With a single piece the comparison below would say nothing about the counter carrying over
  // from one piece to the next.
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(streamed, *XORBlockAllocate(src, key, iv));
}

TEST(EncryptionTest, BadInputsAreErrors) {
  std::string iv(16, 0);
  // Only 16, 24 and 32 are key lengths; these values fall below, between and above them.
  for (size_t len : {0, 1, 15, 20, 33}) {
    EXPECT_FALSE(XORBlockAllocate("data", std::string(len, 'k'), iv).ok()) << len;
  }
  // The key is valid here, so the 12-byte iv alone must cause the error.
  EXPECT_FALSE(XORBlockAllocate("data", std::string(16, 'k'), std::string(12, 0)).ok());

  Status writerFailure = Status::Error("disk full");
  Status s = XORBlockStream([&](std::string_view) { return writerFailure; }, "data",
                            std::string(16, 'k'), iv);
  EXPECT_EQ(s.message(), "XORBlockStream error: disk full");
  EXPECT_TRUE(Is(s, writerFailure));
  // This writer succeeds, so the error has to come from the five-byte key.
  s = XORBlockStream([](std::string_view) { return OkStatus(); }, "data", "short", iv);
  EXPECT_EQ(s.message().rfind("XORBlockStream error: ", 0), 0u) << s;
}

TEST(EncryptionTest, RandomBytesDiffer) {
  std::string a(32, 0), b(32, 0);
  ASSERT_TRUE(RandomBytes(a.data(), a.size()).ok());
  ASSERT_TRUE(RandomBytes(b.data(), b.size()).ok());
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(32, 0));
}

}  // namespace
}  // namespace fendra::y
