/*
 * Pins down the stored forms of value pointers and record headers, and the rules by which an entry
 * is sized, flagged and expired. Headers are decoded both from a buffer and from a byte stream,
 * and the two decoders must agree on good input and both refuse bad input.
 */
#include <gtest/gtest.h>

#include <string>

#include "fendra/entry.h"
#include "fendra/log_header.h"
#include "fendra/value_pointer.h"
#include "fendra/y/errors.h"

namespace fendra {
namespace {

TEST(ValuePointerTest, LittleEndianBytesAndOrder) {
  valuePointer p{.Fid = 1, .Len = 2, .Offset = 3};
  // The length 12 is passed explicitly because the literal contains zero bytes, which would
  // otherwise end the string.
  EXPECT_EQ(p.Encode(), std::string("\1\0\0\0\2\0\0\0\3\0\0\0", 12));
  valuePointer back;
  back.Decode(p.Encode());
  EXPECT_EQ(back, p);
  EXPECT_TRUE(valuePointer{}.IsZero());
  EXPECT_FALSE(p.IsZero());
  // By Fid, then Offset, then Len.
  EXPECT_TRUE((valuePointer{1, 9, 3}).Less(valuePointer{2, 0, 0}));
  // Initializers are in the order Fid, Len, Offset. Offset 3 against 4 decides here, although Len
  // 9 is greater than 0.
  EXPECT_TRUE((valuePointer{1, 9, 3}).Less(valuePointer{1, 0, 4}));
  EXPECT_TRUE((valuePointer{1, 1, 3}).Less(valuePointer{1, 2, 3}));
  EXPECT_FALSE(p.Less(p));
}

// A byte reader over a string, as the log reader provides one.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Status ReadByte(uint8_t* out) override {
    if (pos_ >= data_.size()) return y::ErrEOF;
    *out = static_cast<uint8_t>(data_[pos_++]);
    return OkStatus();
  }
  Status Read(char* buf, size_t n) override {
    // All or nothing: a short read copies no bytes and leaves the position alone. The subtraction
    // cannot wrap, since pos_ never passes the size.
    if (data_.size() - pos_ < n) return y::ErrEOF;
    data_.copy(buf, n, pos_);
    pos_ += n;
    return OkStatus();
  }
  size_t consumed() const override { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(HeaderTest, RoundTripsAndMaximum) {
  header cases[] = {
      {},
      {.klen = 10, .vlen = 300, .expiresAt = 0, .meta = bitTxn, .userMeta = 7},
      {.klen = UINT32_MAX,
       .vlen = UINT32_MAX,
       .expiresAt = UINT64_MAX,
       .meta = 0xff,
       .userMeta = 0xff},
  };
  for (const auto& h : cases) {
    char buf[maxHeaderSize];
    size_t n = h.Encode(buf);
    header back;
    EXPECT_EQ(back.Decode(std::string_view(buf, n)), n);
    EXPECT_EQ(back, h);
    // The extra bytes show that the stream decoder stops at the end of the header.
    StringReader r(std::string(buf, n) + "tail");
    header streamed;
    auto consumed = streamed.DecodeFrom(r);
    ASSERT_TRUE(consumed.ok());
    EXPECT_EQ(*consumed, n);
    EXPECT_EQ(streamed, h);
    // Every truncation is refused.
    for (size_t cut = 0; cut < n; ++cut) {
      // Decode reports failure as 0 bytes used, while DecodeFrom returns an error status.
      EXPECT_EQ(back.Decode(std::string_view(buf, cut)), 0u);
      StringReader short_reader(std::string(buf, cut));
      EXPECT_FALSE(streamed.DecodeFrom(short_reader).ok());
    }
  }
  char buf[maxHeaderSize];
  // Two flag bytes, 5 varint bytes for each 32-bit length and 10 for the 64-bit expiry: 2 + 5 + 5
  // + 10 = 22.
  EXPECT_EQ(cases[2].Encode(buf), 22u) << "all fields at maximum";
}

TEST(HeaderTest, OverflowingVarintsAreErrors) {
  // A 64-bit varint takes at most 10 bytes, and here 11 in a row have the continuation bit set.
  std::string overlong = std::string("\0\0", 2) + std::string(11, '\x80');
  StringReader r(overlong);
  header h;
  EXPECT_FALSE(h.DecodeFrom(r).ok());
  EXPECT_EQ(h.Decode(overlong), 0u);
  // klen above 32 bits.
  std::string wide = std::string("\0\0", 2) + "\x80\x80\x80\x80\x10" + "\0\0";
  // The varint carries 0x10 << 28 = 4294967296, one more than UINT32_MAX.
  StringReader r2(wide);
  EXPECT_FALSE(h.DecodeFrom(r2).ok());
  EXPECT_EQ(h.Decode(wide), 0u);
}

TEST(EntryTest, ThresholdIsCapturedOnceAndBoundaryGoesToTheLog) {
  Entry inlineEntry = NewEntry("k", std::string(1048575, 'v'));
  EXPECT_TRUE(inlineEntry.skipVlogAndSetThreshold(1048576));
  Entry logged = NewEntry("k", std::string(1048576, 'v'));
  EXPECT_FALSE(logged.skipVlogAndSetThreshold(1048576));
  // The value itself no longer counts: 1 key byte, a 12-byte pointer and 2 more make 15.
  EXPECT_EQ(logged.estimateSizeAndSetThreshold(1048576), 1 + 12 + 2);
  EXPECT_EQ(inlineEntry.estimateSizeAndSetThreshold(1048576), 1 + 1048575 + 2);

  Entry e = NewEntry("key", "12345");
  EXPECT_FALSE(e.skipVlogAndSetThreshold(5));
  // Against 100 the 5-byte value would be inline, but the captured 5 still applies and 5 < 5 is
  // false.
  EXPECT_FALSE(e.skipVlogAndSetThreshold(100)) << "the first threshold stays";
  EXPECT_EQ(e.valThreshold, 5);
}

TEST(EntryTest, Modifiers) {
  Entry e = NewEntry("k", "v");
  e.meta = bitTxn;
  // WithMeta sets only UserMeta, so bitTxn survives until WithDiscard replaces meta.
  e.WithMeta(9).WithDiscard();
  EXPECT_EQ(e.UserMeta, 9);
  EXPECT_EQ(e.meta, bitDiscardEarlierVersions) << "assignment, not or";
  uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  e.WithTTL(std::chrono::seconds(100));
  EXPECT_GE(e.ExpiresAt, before + 100);
  // The extra second allows for the clock ticking over between the two readings.
  EXPECT_LE(e.ExpiresAt, before + 101);
  EXPECT_FALSE(e.isZero());
  EXPECT_TRUE(Entry{}.isZero());
  EXPECT_TRUE(isDeletedOrExpired(bitDelete, 0));
  // Expiry 1 is one second after the Unix epoch, long past, whereas 0 means no expiry.
  EXPECT_TRUE(isDeletedOrExpired(0, 1));
  EXPECT_FALSE(isDeletedOrExpired(0, 0));
  EXPECT_FALSE(isDeletedOrExpired(0, e.ExpiresAt));
}

}  // namespace
}  // namespace fendra
