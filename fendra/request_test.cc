#include "fendra/request.h"

#include <gtest/gtest.h>

#include <thread>

namespace fendra {
namespace {

TEST(RequestTest, WaitReturnsTheResultAndRecyclesTheRequest) {
  request* r = newRequest();
  r->Entries.push_back(NewEntry("k", "v"));
  r->IncrRef();  // the submitter's
  r->IncrRef();  // the writer's
  Status failure = Status::Error("disk full");
  std::thread writer([&] {
    r->Err = failure;
    r->Wg.Done();
    r->DecrRef();
  });
  EXPECT_TRUE(Is(r->Wait(), failure));
  writer.join();
  // Both references are gone: the next request may be the same object,
  // and it comes back cleared and armed again.
  request* again = newRequest();
  EXPECT_TRUE(again->Entries.empty());
  EXPECT_TRUE(again->Err.ok());
  EXPECT_EQ(again->ref.load(), 0);
  again->IncrRef();
  again->Wg.Done();
  EXPECT_TRUE(again->Wait().ok());
}

}  // namespace
}  // namespace fendra
