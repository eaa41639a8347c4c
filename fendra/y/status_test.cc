/*
 * Checks that errors compare by identity and not by text, that identity survives wrapping and
 * combining, and that the rendered messages have the expected form. A pair of small helpers then
 * carries a value or an error through StatusOr and RETURN_IF_ERROR.
 */
#include "fendra/y/status.h"

#include <gtest/gtest.h>

namespace fendra {
namespace {

const Status ErrSample = Status::Sentinel("sample failure");
const Status ErrOther = Status::Sentinel("sample failure");  // same text, other error

TEST(StatusTest, OkAndErrors) {
  Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(ok.ToString(), "OK");
  Status err = Status::Errorf("bad {}", 7);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "bad 7");
}

TEST(StatusTest, IdentityNotText) {
  EXPECT_TRUE(Is(ErrSample, ErrSample));
  EXPECT_FALSE(Is(ErrSample, ErrOther));
  EXPECT_FALSE(Is(Status::Error("sample failure"), ErrSample));
  EXPECT_TRUE(ErrSample == ErrSample);
  EXPECT_FALSE(ErrSample == ErrOther);
  EXPECT_TRUE(Is(OkStatus(), OkStatus()));
  EXPECT_FALSE(Is(ErrSample, OkStatus()));
}

TEST(StatusTest, WrapRenderingsAndIdentityThroughWrapping) {
  struct Case {
    Status got;
    std::string text;
  };
  // Each row is built from ErrSample, directly or through a nested wrap. In the third, Wrap yields
  // "inner err: sample failure" and Wrapf then puts "outer error: " in front.
  Case cases[] = {
      {Wrap(ErrSample, "while opening"), "while opening err: sample failure"},
      {Wrapf(ErrSample, "file {} at {}", "x", 3), "file x at 3 error: sample failure"},
      {Wrapf(Wrap(ErrSample, "inner"), "outer"), "outer error: inner err: sample failure"},
      {CombineErrors(ErrSample, Status::Error("b")), "sample failure; b"},
      {CombineErrors(Status::Error("a"), ErrSample), "a; sample failure"},
      {CombineErrors(OkStatus(), ErrSample), "sample failure"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.message(), c.text);
    EXPECT_TRUE(Is(c.got, ErrSample)) << c.text;
    // ErrOther has the same text as ErrSample, so a comparison by text would wrongly match here.
    EXPECT_FALSE(Is(c.got, ErrOther)) << c.text;
  }
  EXPECT_TRUE(Wrap(OkStatus(), "x").ok());
  EXPECT_TRUE(Wrapf(OkStatus(), "x").ok());
  EXPECT_TRUE(CombineErrors(OkStatus(), OkStatus()).ok());
  // The cause's text is not appended, yet the cause can still be found through Is.
  Status withCause = Status::ErrorWithCause("open /x: No such file", ErrSample);
  EXPECT_EQ(withCause.message(), "open /x: No such file");
  EXPECT_TRUE(Is(withCause, ErrSample));
}

StatusOr<int> Half(int v) {
  if (v % 2) return Status::Errorf("{} is odd", v);
  return v / 2;
}

Status UseHalf(int v, int* out) {
  StatusOr<int> h = Half(v);
  // Must come before the dereference below, since an error holds no value.
  RETURN_IF_ERROR(h.status());
  *out = *h;
  return OkStatus();
}

TEST(StatusTest, StatusOrAndPropagation) {
  int out = 0;
  EXPECT_TRUE(UseHalf(8, &out).ok());
  EXPECT_EQ(out, 4);
  // 3 is odd, so UseHalf returns before writing and out keeps its 4.
  Status s = UseHalf(3, &out);
  EXPECT_EQ(s.message(), "3 is odd");
  // An OK status carries no value, so the constructor replaces it with an error.
  StatusOr<int> fromOk{OkStatus()};
  EXPECT_FALSE(fromOk.ok());
}

}  // namespace
}  // namespace fendra
