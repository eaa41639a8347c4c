#include "fendra/request.h"

#include <gtest/gtest.h>

#include <thread>

namespace fendra {
namespace {

TEST(RequestTest, WaitReturnsTheResultAndRecyclesTheRequest) {
  requestRef r = newRequest();  // the submitter's
  r->Entries.push_back(NewEntry("k", "v"));
  Status failure = Status::Error("disk full");
  std::thread writer([w = r, &failure]() mutable {  // the writer's
    w->Err = failure;
    w->Wg.Done();
    w.reset();
  });
  EXPECT_TRUE(Is(r->Wait(), failure));
  writer.join();
  r.reset();
  // Both references are gone: the next request may be the same object,
  // and it comes back cleared and armed again.
  requestRef again = newRequest();
  EXPECT_TRUE(again->Entries.empty());
  EXPECT_TRUE(again->Err.ok());
  EXPECT_EQ(again->ref.load(), 1);
  again->Wg.Done();
  EXPECT_TRUE(again->Wait().ok());
}

}  // namespace
}  // namespace fendra
