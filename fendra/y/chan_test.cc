/*
 * Exercises Chan from one thread and then from many: order and result codes first, then Close
 * waking blocked threads, then delivery under contention. The threaded tests count outcomes in
 * atomics and join their threads before checking them, so the totals are final.
 */
#include "fendra/y/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace fendra::y {
namespace {

TEST(ChanTest, FifoTryAndClose) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), ChanResult::kOk);
  EXPECT_EQ(ch.Send(2), ChanResult::kOk);
  EXPECT_EQ(ch.TrySend(3), ChanResult::kFull);
  int v = 0;
  EXPECT_EQ(ch.TryRecv(&v), ChanResult::kOk);
  EXPECT_EQ(v, 1);
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_EQ(ch.TrySend(4), ChanResult::kClosed);
  EXPECT_EQ(ch.Send(4), ChanResult::kClosed);
  EXPECT_EQ(ch.Recv(), std::optional<int>(2)) << "queued values drain after close";
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(&v), ChanResult::kClosed);

  Chan<int> empty(1);
  EXPECT_EQ(empty.TryRecv(&v), ChanResult::kEmpty);
  // The deadline is already reached, so the wait times out with kEmpty instead of blocking for a
  // value.
  EXPECT_EQ(empty.RecvUntil(std::chrono::steady_clock::now(), &v), ChanResult::kEmpty);
}

// Senders blocked on a full channel and receivers blocked on an empty one
// are all woken by Close; no sender blocks or crashes afterwards.
TEST(ChanTest, CloseWakesBlockedSendersAndReceivers) {
  Chan<int> full(1);
  // Fills the only slot. Nothing receives from this channel until the senders have joined, so none
  // of their values can get in.
  ASSERT_EQ(full.Send(0), ChanResult::kOk);
  std::atomic<int> closedSends{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&, i] {
      if (full.Send(i) == ChanResult::kClosed) closedSends.fetch_add(1);
    });
  }
  Chan<int> empty(4);
  std::atomic<int> closedRecvs{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < 4; ++i) {
    receivers.emplace_back([&] {
      if (!empty.Recv().has_value()) closedRecvs.fetch_add(1);
    });
  }
  // Gives the threads time to block. A late starter doesn't change the counts, since it finds its
  // channel closed and gets the same result.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  full.Close();
  empty.Close();
  for (auto& t : senders) t.join();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(closedSends.load(), 8);
  EXPECT_EQ(closedRecvs.load(), 4);
  EXPECT_EQ(full.Recv(), std::optional<int>(0));
}

TEST(ChanTest, ManyProducersManyConsumersDeliverEverythingOnce) {
  Chan<int> ch(16);
  constexpr int kProducers = 4, kPerProducer = 5000;
  // One counter per value: producer p sends p * 5000 to p * 5000 + 4999, so producer 2 covers
  // 10000 to 14999 and no ranges overlap.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(ch.Send(p * kPerProducer + i), ChanResult::kOk);
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Recv()) seen[*v].fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  // Closing before the producers finish could make a Send return kClosed; without closing, the
  // consumers would wait in Recv forever and their join would hang.
  ch.Close();
  for (auto& t : consumers) t.join();
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
}

}  // namespace
}  // namespace fendra::y
