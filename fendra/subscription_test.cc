// Subscriptions: what the writer publishes, the hand-over from a snapshot
// to the followed pairs, a subscriber that falls behind, and close.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "fendra/db_impl.h"
#include "fendra/testing/db_fixture.h"
#include "fendra/y/keys.h"

namespace fendra {
namespace {

using Clock = std::chrono::steady_clock;

class SubscriptionTest : public testutil::DBFixture {
 protected:
  // Everything published until through reaches version (or nothing more
  // comes within a minute, a failure).
  std::vector<PublishedKV> TakeThrough(Subscription& sub, uint64_t version) {
    std::vector<PublishedKV> out;
    uint64_t through = 0;
    while (through < version) {
      StatusOr<Published> p = sub.Next(Clock::now() + std::chrono::minutes(1));
      if (!p.ok()) {
        ADD_FAILURE() << p.status();
        break;
      }
      if (p->kvs.empty() && p->through == through) {
        ADD_FAILURE() << "nothing published up to " << version;
        break;
      }
      for (PublishedKV& kv : p->kvs) out.push_back(std::move(kv));
      through = p->through;
    }
    return out;
  }
};

TEST_F(SubscriptionTest, PublishesWhatIsStoredUnderItsPrefixesInVersionOrder) {
  Open(SmallOpts());
  auto sub = db_->Subscribe({"a", "c"}, 1 << 20);
  ASSERT_TRUE(sub.ok()) << sub.status();
  ASSERT_TRUE(Put("a1", "one").ok());
  ASSERT_TRUE(Put("b1", "not mine").ok());
  ASSERT_TRUE(db_->Update([](Txn* t) {
                   RETURN_IF_ERROR(t->Set("c1", std::string(4000, 'v')));  // to the value log
                   return t->Delete("a1");
                 }).ok());
  std::unique_ptr<WriteBatch> wb = db_->NewWriteBatch();
  ASSERT_TRUE(wb->Set("a2", "two").ok());
  ASSERT_TRUE(wb->Flush().ok());
  const uint64_t last = db_->MaxVersion();

  std::vector<PublishedKV> got = TakeThrough(**sub, last);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Key, "a1");
  EXPECT_EQ(got[0].Value, "one");
  // One transaction: one version, both of its keys.
  EXPECT_EQ(got[1].Version, got[2].Version);
  EXPECT_GT(got[1].Version, got[0].Version);
  std::map<std::string, PublishedKV> second{{got[1].Key, got[1]}, {got[2].Key, got[2]}};
  EXPECT_EQ(second["c1"].Value, std::string(4000, 'v'));
  EXPECT_TRUE(second["a1"].Deleted);
  EXPECT_EQ(got[3].Key, "a2");
  EXPECT_EQ(got[3].Version, last);
}

// Collection's copies are old versions, published once already: never
// again. Only new pairs are.
TEST_F(SubscriptionTest, CollectionsCopiesAreNotPublished) {
  Open(SmallOpts());
  ASSERT_TRUE(Put("k", std::string(4000, 'v')).ok());
  uint64_t version = db_->MaxVersion();
  auto sub = db_->Subscribe({}, 1 << 20);
  ASSERT_TRUE(sub.ok());
  bool keep = false;
  ASSERT_TRUE(internals(db_.get())
                  ->writeMovedCopies({NewEntry(y::KeyWithTs("k", version), std::string(4000, 'v'))},
                                     &keep)
                  .ok());
  ASSERT_TRUE(Put("n", "new").ok());
  std::vector<PublishedKV> got = TakeThrough(**sub, db_->MaxVersion());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Key, "n");
}

// A follower subscribes, then takes its snapshot: the snapshot's pairs and
// the published ones above its read timestamp are every write exactly
// once, while writers run throughout.
TEST_F(SubscriptionTest, ASnapshotAndTheFollowedPairsMissNothingAndRepeatNothing) {
  Open(SmallOpts());
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        if (!Put(fmt::format("w{}-{:06}", w, i), fmt::format("{}", i)).ok()) return;
        written.fetch_add(1);
      }
    });
  }
  while (written.load() < 300) std::this_thread::yield();
  auto sub = db_->Subscribe({}, 64 << 20);
  ASSERT_TRUE(sub.ok());
  std::map<std::string, int> seen;  // key -> times seen
  auto snap = db_->NewTransaction(false);
  const uint64_t readTs = snap->ReadTs();
  {
    auto it = snap->NewIterator(IteratorOptions{});
    for (it->Rewind(); it->Valid(); it->Next()) ++seen[std::string(it->Item()->Key())];
    it->Close();
  }
  while (written.load() < 3000) std::this_thread::yield();
  stop = true;
  for (std::thread& t : writers) t.join();
  for (const PublishedKV& kv : TakeThrough(**sub, db_->MaxVersion())) {
    if (kv.Version > readTs) ++seen[kv.Key];
  }
  snap->Discard();
  EXPECT_EQ(static_cast<int>(seen.size()), written.load());
  for (const auto& [k, n] : seen) ASSERT_EQ(n, 1) << k;
}

TEST_F(SubscriptionTest, ASubscriberBehindByMoreThanItsBufferIsEndedAndNeverWaitedFor) {
  Open(SmallOpts());
  auto slow = db_->Subscribe({}, 10 << 10);
  auto fast = db_->Subscribe({}, 1 << 20);
  ASSERT_TRUE(slow.ok() && fast.ok());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Put(fmt::format("k{:02}", i), std::string(1000, 'v')).ok());
  StatusOr<Published> p = (*slow)->Next(Clock::now());
  EXPECT_TRUE(Is(p.status(), ErrSubscriptionOverflow)) << p.status();
  EXPECT_EQ(TakeThrough(**fast, db_->MaxVersion()).size(), 20u) << "the other one goes on";
}

TEST_F(SubscriptionTest, CloseEndsSubscriptionsAfterWhatTheyBuffered) {
  Open(SmallOpts());
  auto sub = db_->Subscribe({}, 1 << 20);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(Put("k", "v").ok());
  Close();
  StatusOr<Published> p = (*sub)->Next(Clock::now());
  ASSERT_TRUE(p.ok()) << p.status();
  ASSERT_EQ(p->kvs.size(), 1u);
  EXPECT_TRUE(Is((*sub)->Next(Clock::now()).status(), ErrSubscriptionClosed));
  sub->reset();  // after the database: the subscription outlived it
  Open(SmallOpts());
  EXPECT_TRUE(Is(db_->Subscribe({}, 0).status(), ErrInvalidRequest));
}

}  // namespace
}  // namespace fendra
