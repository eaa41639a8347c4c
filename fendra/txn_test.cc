/*
 * Runs transactions against real databases, on disk and in memory, and compares what they return
 * with fixed expectations or, in the last test, with a model kept in a map. Results are read back
 * through fresh transactions, and where that can't show enough, from the raw log bytes, the
 * metrics counters or the oracle. Several tests take a commit's timestamp to be nextTs() - 1,
 * which holds because nothing else commits between the commit and that call. Cases that end in a
 * fatal error or a kill run in a child process, so the test program survives them.
 */
#include "fendra/txn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "fendra/log_header.h"
#include "fendra/meta.h"
#include "fendra/testing/db_fixture.h"
#include "fendra/testing/txn_peer.h"
#include "fendra/y/hex_dump.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;

// One record of a write-ahead log, as written.
struct LogRecord {
  uint8_t meta;
  std::string key;  // versioned
  std::string value;
};

// Every record in the first MiB of an unencrypted log file, up to the
// zeros after the last.
std::vector<LogRecord> ReadLog(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data(1 << 20, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than 1 MiB leaves the rest of the buffer unread; cutting to gcount() makes the
  // loop stop at the real end of the data.
  data.resize(static_cast<size_t>(in.gcount()));
  std::vector<LogRecord> out;
  // The first 20 bytes hold no record and are skipped.
  size_t off = 20;
  while (off < data.size()) {
    header h;
    size_t n = h.Decode(std::string_view(data).substr(off));
    // Both an undecodable header and a zero key length end the scan, so the zeroed tail of the
    // file yields no empty records.
    if (n == 0 || h.klen == 0) break;
    off += n;
    out.push_back({h.meta, data.substr(off, h.klen), data.substr(off + h.klen, h.vlen)});
    // Four more bytes follow each value. They are stepped over unchecked, and leaving them out
    // would put the next header decode at the wrong offset.
    off += h.klen + h.vlen + 4;
  }
  return out;
}

class TxnTest : public testutil::DBFixture {};

TEST_F(TxnTest, ModifyChecksInOrder) {
  const std::string longKey(65001, 'k');
  // The explicit length 8 keeps the zero bytes, which would otherwise end the string at once. Read
  // as a big-endian number the eight bytes are 42, the namespace banned below, and "x" makes the
  // key longer than the namespace alone.
  const std::string bannedKey = std::string("\0\0\0\0\0\0\0\x2a", 8) + "x";
  struct Case {
    const char* name;
    Options opt;
    enum { kUpdate, kReadOnly, kDiscarded } kind;
    std::string key;
    size_t valueSize;
    Status want;          // compared by identity when not OK
    std::string message;  // else the whole text
  };
  // Each row breaks one rule or sits just inside it: 65001 key bytes fail and 65000 pass, and a
  // value of 1048577 bytes fails against a limit of 1048576. The reserved prefix counts only at
  // the start of a key, and a key of exactly eight bytes is accepted although those bytes spell
  // the banned namespace.
  const Case cases[] = {
      {"read-only", Opts(), Case::kReadOnly, "k", 1, ErrReadOnlyTxn, ""},
      {"discarded", Opts(), Case::kDiscarded, "k", 1, ErrDiscardedTxn, ""},
      {"empty key", Opts(), Case::kUpdate, "", 1, ErrEmptyKey, ""},
      {"reserved prefix", Opts(), Case::kUpdate, "!fendra!x", 1, ErrInvalidKey, ""},
      {"key too long",
       Opts(),
       Case::kUpdate,
       longKey,
       1,
       {},
       "Key with size 65001 exceeded 65000 limit. Key:\n" +
           y::HexDump(std::string_view(longKey).substr(0, 1024))},
      {"value beyond a value-log file",
       Opts().WithValueLogFileSize(1 << 20),
       Case::kUpdate,
       "k",
       (1 << 20) + 1,
       {},
       "Value with size 1048577 exceeded 1048576 limit. Value:\n"},
      {"in memory, value beyond the threshold",
       DefaultOptions("").WithLogger(nullptr).WithInMemory(true).WithValueDir(""),
       Case::kUpdate,
       "k",
       (1 << 20) + 1,
       {},
       "Value with size 1048577 exceeded 1048576 limit. Value:\n"},
      {"banned namespace", Opts().WithNamespaceOffset(0), Case::kUpdate, bannedKey, 1, ErrBannedKey,
       ""},
      {"key of exactly 65000 bytes", Opts(), Case::kUpdate, std::string(65000, 'k'), 1, {}, ""},
      {"prefix later in the key", Opts(), Case::kUpdate, "a!fendra!", 1, {}, ""},
      {"namespace key too short to hold one",
       Opts().WithNamespaceOffset(0),
       Case::kUpdate,
       bannedKey.substr(0, 8),
       1,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old database has to be gone before its directory is removed. Starting each row from an
    // empty directory keeps one row's options and keys out of the next.
    db_.reset();
    RemoveDir();
    Open(c.opt);
    {
      WriterLock l(internals(db_.get())->bannedNamespaceSet().mu);
      // Banned in every row, but it matters only where NamespaceOffset(0) tells the engine to look
      // for a namespace in the key; the other rows show that plain keys are unaffected.
      internals(db_.get())->bannedNamespaceSet().keys.insert(42);
    }
    auto txn = db_->NewTransaction(c.kind != Case::kReadOnly);
    if (c.kind == Case::kDiscarded) txn->Discard();
    Status s = txn->Set(c.key, std::string(c.valueSize, 'v'));
    // The other two kinds fail because of the transaction's state, which CheckEntry has no
    // transaction to learn from, so the two results are comparable only here.
    if (c.kind == Case::kUpdate) {
      // CheckEntry is the write's own check of key and value: same result.
      Status checked = db_->CheckEntry(c.key, std::string(c.valueSize, 'v'));
      EXPECT_EQ(checked.ok(), s.ok());
      if (!c.want.ok()) {
        EXPECT_TRUE(Is(checked, c.want)) << checked;
      }
      EXPECT_EQ(checked.message(), s.message());
    }
    // An expected error decides first, then an expected text. A row with neither must succeed, and
    // its value reads back as "v" because those rows use a value size of 1.
    if (!c.want.ok()) {
      EXPECT_TRUE(Is(s, c.want)) << s;
    } else if (!c.message.empty()) {
      ASSERT_FALSE(s.ok());
      // Compared as a prefix, so the value rows can leave out the long hex dump that ends the
      // message.
      EXPECT_TRUE(s.message().starts_with(c.message)) << s.message().substr(0, 200);
    } else {
      EXPECT_TRUE(s.ok()) << s;
      EXPECT_TRUE(txn->Commit().ok());
      EXPECT_EQ(GetValue(c.key), "v");
    }
  }
}

TEST_F(TxnTest, BatchCountLimitKeepsEarlierWrites) {
  // MemTableSize 1 MiB: maxBatchSize 157286, maxBatchCount 1638. The count
  // starts at 1 (the marker), so the 1637th write reaches the limit.
  Open(Opts().WithMemTableSize(1 << 20).WithValueThreshold(1000));
  auto txn = db_->NewTransaction(true);
  // The marker and 1636 writes make a count of 1637, still below 1638; one more would make it
  // 1638, which is no longer below the limit. Keys of six bytes and values of one add up to 11452
  // bytes, so the count is reached long before the 157286 bytes.
  for (int i = 0; i < 1636; ++i) ASSERT_TRUE(txn->Set(fmt::format("k{:05}", i), "v").ok()) << i;
  Status s = txn->Set("one more", "v");
  EXPECT_TRUE(Is(s, ErrTxnTooBig)) << s;
  EXPECT_EQ(s.message(), "Txn is too big to fit into one request");
  // The refused write left the transaction as it was, so it is still open and commits the 1636
  // entries it had.
  ASSERT_TRUE(txn->Commit().ok());
  EXPECT_EQ(GetValue("k01635"), "v");
  EXPECT_EQ(GetValue("one more"), std::nullopt);
}

TEST_F(TxnTest, OwnPendingWritesComeFirst) {
  Open(Opts());
  ASSERT_TRUE(Put("a", "committed").ok());
  ASSERT_TRUE(Put("b", "committed").ok());
  auto txn = db_->NewTransaction(true);
  ASSERT_TRUE(txn->Set("a", "first").ok());
  ASSERT_TRUE(txn->Set("a", "pending").ok());
  ASSERT_TRUE(txn->Delete("b").ok());

  // The counter is shared by the whole process, so the test compares it before and after instead
  // of expecting a fixed number.
  const int64_t lookups = metrics::NumGets.Value();
  auto a = txn->Get("a");
  ASSERT_TRUE(a.ok()) << a.status();
  // A pending write has no commit timestamp yet and reports the read timestamp in its place.
  EXPECT_EQ((*a)->Version(), txn->ReadTs());
  EXPECT_EQ(*(*a)->ValueCopy(), "pending");
  // The pending delete answers for "b" by itself. Falling through to the database would bring back
  // the committed value.
  EXPECT_TRUE(Is(txn->Get("b").status(), ErrKeyNotFound));
  EXPECT_EQ(metrics::NumGets.Value(), lookups) << "answered without the database";

  EXPECT_EQ(GetValue("a"), "committed") << "invisible to others before the commit";
  ASSERT_TRUE(txn->Commit().ok());
  EXPECT_EQ(GetValue("a"), "pending");
  EXPECT_EQ(GetValue("b"), std::nullopt);
}

TEST_F(TxnTest, SnapshotDoesNotSeeLaterCommits) {
  Open(Opts());
  ASSERT_TRUE(Put("k", "old").ok());
  // The reader does its first Get only after the next two commits. It still misses them, which
  // shows that the snapshot is fixed at creation and not at the first read.
  auto reader = db_->NewTransaction(false);
  ASSERT_TRUE(Put("k", "new").ok());
  ASSERT_TRUE(Put("other", "new").ok());
  auto k = reader->Get("k");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(*(*k)->ValueCopy(), "old");
  EXPECT_TRUE(Is(reader->Get("other").status(), ErrKeyNotFound));
  EXPECT_EQ(GetValue("k"), "new");
}

// Committers that write their own requests (Commit) beside commits the
// writer task writes (CommitWith): every commit lands, in timestamp order,
// whoever holds the writing role when it arrives. Small memtables so that
// writes also switch memtables under both kinds of writer.
TEST_F(TxnTest, CommittersAndTheWriterTaskShareTheWritingRole) {
  Open(SmallOpts());
  constexpr int kThreads = 4, kCommits = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::future<Status>> async;
      for (int i = 0; i < kCommits; ++i) {
        auto txn = db_->NewTransaction(true);
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        // The 1200 values of 900 bytes come to 1080000 bytes, more than one memtable of 1 MiB
        // holds, so at least one switch happens. At 900 bytes they stay under the value threshold
        // of 1024 and are kept out of the value log.
        ASSERT_TRUE(txn->Set(key, std::string(900, 'v')).ok());
        if (i % 3 == 0) {
          // std::function needs a callable that can be copied and a promise can only be moved,
          // hence the shared pointer. It also keeps the promise alive after this iteration ends,
          // when the callback may not have run yet.
          auto done = std::make_shared<std::promise<Status>>();
          async.push_back(done->get_future());
          txn->CommitWith([done](Status s) { done->set_value(s); });
        } else {
          ASSERT_TRUE(txn->Commit().ok());
        }
      }
      // Each thread waits for its own asynchronous commits before it ends, so after the joins
      // below no write is outstanding and the reads must find every key.
      for (auto& f : async) EXPECT_TRUE(f.get().ok());
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCommits; ++i) {
      EXPECT_EQ(GetValue("t" + std::to_string(t) + "-" + std::to_string(i)), std::string(900, 'v'));
    }
  }
  Reopen(SmallOpts());
  EXPECT_EQ(GetValue("t3-299"), std::string(900, 'v'));
  // Timestamps start at 1 and each commit takes exactly one, so 4 threads with 300 commits each
  // end at version 1200, with no gaps or repeats.
  EXPECT_EQ(db_->MaxVersion(), static_cast<uint64_t>(kThreads * kCommits));
}

// A commit of n keys is one request of n + 1 entries: the keys at the
// commit timestamp with bitTxn, then the finish marker.
TEST_F(TxnTest, CommitWritesTheFinishMarkerLast) {
  Open(Opts());
  const int64_t puts = metrics::NumPuts.Value();
  auto txn = db_->NewTransaction(true);
  for (const char* k : {"x", "y", "z"}) ASSERT_TRUE(txn->Set(k, "v").ok());
  ASSERT_TRUE(txn->Set("y", "w").ok());  // the later write of a key wins
  ASSERT_TRUE(txn->Commit().ok());
  // The second write of "y" replaces the first in the transaction: three keys and the marker make
  // 4 entries, not 5.
  EXPECT_EQ(metrics::NumPuts.Value() - puts, 4);

  const uint64_t ts = internals(db_.get())->oracleHandle()->nextTs() - 1;
  std::vector<LogRecord> log = ReadLog(dir() / "00001.mem");
  ASSERT_EQ(log.size(), 4u);
  // Gathered in a map because the order among the three keys is not under test, only that they all
  // come before the marker.
  std::map<std::string, std::string> written;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].meta, bitTxn);
    EXPECT_EQ(y::ParseTs(log[i].key), ts);
    written[std::string(y::ParseKey(log[i].key))] = log[i].value;
  }
  EXPECT_EQ(written, (std::map<std::string, std::string>{{"x", "v"}, {"y", "w"}, {"z", "v"}}));
  EXPECT_EQ(log[3].meta, bitFinTxn);
  EXPECT_EQ(log[3].key, y::KeyWithTs("!fendra!txn", ts));
  EXPECT_EQ(log[3].value, std::to_string(ts));
}

TEST_F(TxnTest, FinishingRules) {
  Open(Opts());
  auto ro = db_->NewTransaction(false);
  EXPECT_TRUE(Is(ro->Set("k", "v"), ErrReadOnlyTxn));
  EXPECT_TRUE(ro->Commit().ok()) << "nothing to write";

  auto txn = db_->NewTransaction(true);
  ASSERT_TRUE(txn->Set("k", "v").ok());
  // Discarding twice must be harmless; the reads and the commit after it must fail and leave
  // nothing in the database.
  txn->Discard();
  txn->Discard();
  EXPECT_TRUE(Is(txn->Get("k").status(), ErrDiscardedTxn));
  EXPECT_EQ(txn->Commit().message(), "Trying to commit a discarded txn");
  EXPECT_EQ(GetValue("k"), std::nullopt);

  // CommitWith without writes reports success from another task.
  auto empty = db_->NewTransaction(true);
  std::promise<std::pair<Status, std::thread::id>> got;
  // The callback captures locals by reference. That works because get() below blocks until the
  // callback has delivered its result.
  empty->CommitWith([&](Status s) { got.set_value({s, std::this_thread::get_id()}); });
  auto [s, tid] = got.get_future().get();
  EXPECT_TRUE(s.ok());
  EXPECT_NE(tid, std::this_thread::get_id());

  // CommitWith with writes: the callback runs once the write is done.
  auto w = db_->NewTransaction(true);
  ASSERT_TRUE(w->Set("cw", "v").ok());
  std::promise<Status> done;
  w->CommitWith([&](Status s) { done.set_value(s); });
  EXPECT_TRUE(done.get_future().get().ok());
  EXPECT_EQ(GetValue("cw"), "v");

  // Update hands back the function's own error and does not commit, although the Set inside it
  // succeeded.
  EXPECT_TRUE(Is(db_->Update([](Txn* t) {
    EXPECT_TRUE(t->Set("never", "v").ok());
    return ErrKeyNotFound;
  }),
                 ErrKeyNotFound));
  EXPECT_EQ(GetValue("never"), std::nullopt) << "a failed Update writes nothing";

  ASSERT_TRUE(db_->Close().ok());
  EXPECT_TRUE(Is(db_->View([](Txn*) { return OkStatus(); }), ErrDBClosed));
  EXPECT_TRUE(Is(db_->Update([](Txn*) { return OkStatus(); }), ErrDBClosed));
}

TEST_F(TxnTest, ReadOnlyDatabaseGivesReadOnlyTransactions) {
  Open(Opts());
  ASSERT_TRUE(Put("k", "v").ok());
  ASSERT_TRUE(db_->Close().ok());
  Open(Opts().WithReadOnly(true));
  // Asks for an update transaction on purpose: the database's read-only option overrides the
  // argument, and the failure shows at the first write.
  auto txn = db_->NewTransaction(true);
  EXPECT_TRUE(Is(txn->Set("k", "w"), ErrReadOnlyTxn));
  EXPECT_EQ(GetValue("k"), "v");
}

TEST_F(TxnTest, ExpiredEntriesReadAsNotFound) {
  Open(Opts());
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  // Zero means that the entry never expires. The other two lie ten seconds in the past and an hour
  // ahead, far enough from now that a slow run does not change the outcome.
  const std::pair<uint64_t, bool> cases[] = {{0, true}, {now - 10, false}, {now + 3600, true}};
  for (auto [expiresAt, visible] : cases) {
    Entry e = NewEntry("k" + std::to_string(expiresAt), "v");
    e.ExpiresAt = expiresAt;
    // Copied first, because the entry and its key are moved into the transaction below.
    std::string key = e.Key;
    ASSERT_TRUE(db_->Update([&](Txn* t) { return t->SetEntry(std::move(e)); }).ok());
    EXPECT_EQ(GetValue(key).has_value(), visible) << expiresAt;
  }
}

// The pending writes as an internal iterator: sorted by key, versioned at
// the read timestamp, forward and reversed.
TEST_F(TxnTest, PendingWritesIterator) {
  Open(Opts());
  auto txn = db_->NewTransaction(true);
  EXPECT_EQ(txnTestPeer::pendingWrites(*txn, false), nullptr) << "nothing pending";
  for (const char* k : {"c", "a", "b"}) ASSERT_TRUE(txn->Set(k, std::string("v") + k).ok());
  ASSERT_TRUE(txn->Delete("d").ok());
  const uint64_t ts = txn->ReadTs();
  // Drains the iterator from its current position without rewinding, so it also shows what remains
  // after a Seek.
  auto keys = [&](y::Iterator& it) {
    std::string out;
    for (; it.Valid(); it.Next()) {
      EXPECT_EQ(y::ParseTs(it.Key()), ts);
      out += y::ParseKey(it.Key());
    }
    return out;
  };
  auto fwd = txnTestPeer::pendingWrites(*txn, false);
  fwd->Rewind();
  EXPECT_EQ(keys(*fwd), "abcd");
  // "bb" is not pending, so a forward seek stops at the next larger key, "c". The reversed seek
  // below stops at the next smaller one, "b", and goes on to "a".
  fwd->Seek(y::KeyWithTs("bb", ts));
  ASSERT_TRUE(fwd->Valid());
  y::ValueStruct v = fwd->Value();
  EXPECT_EQ(v.Value, "vc");
  EXPECT_EQ(v.Version, ts);
  auto rev = txnTestPeer::pendingWrites(*txn, true);
  rev->Rewind();
  EXPECT_EQ(keys(*rev), "dcba");
  rev->Seek(y::KeyWithTs("bb", ts));
  EXPECT_EQ(keys(*rev), "ba");
  // An exact match stops at the key itself in reversed order too. The delete is present as an
  // entry marked bitDelete, which a merge with the database needs in order to hide older versions.
  rev->Seek(y::KeyWithTs("d", ts));
  ASSERT_TRUE(rev->Valid());
  EXPECT_EQ(rev->Value().Meta, bitDelete);
  EXPECT_TRUE(rev->Close().ok());

  auto ro = db_->NewTransaction(false);
  EXPECT_EQ(txnTestPeer::pendingWrites(*ro, false), nullptr) << "read-only";
}

TEST(TxnDeathTest, ProgrammingErrorsAreFatal) {
  // The threadsafe style starts the test binary afresh for each death check instead of continuing
  // in a bare fork, which matters because an open database runs threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto inDB = [](const std::function<void(DB&)>& fn) {
    auto db = DB::Open(DefaultOptions("").WithLogger(nullptr).WithInMemory(true).WithValueDir(""));
    // If the open fails, the child exits without the expected message, so the check fails and does
    // not mistake this for the fatal error it wants.
    if (!db.ok()) ::_exit(3);
    fn(**db);
  };
  EXPECT_DEATH(inDB([](DB& db) { db.NewTransaction(true)->CommitWith(nullptr); }),
               "Nil callback provided to CommitWith");
  EXPECT_DEATH(inDB([](DB& db) { db.NewTransactionAt(5, true); }),
               "Cannot use NewTransactionAt with managedDB=false. Use NewTransaction instead.");
  EXPECT_DEATH(inDB([](DB& db) { db.NewTransaction(true)->CommitAt(5, nullptr); }),
               "Cannot use CommitAt with managedDB=false. Use Commit instead.");
  EXPECT_DEATH(inDB([](DB& db) { db.SetDiscardTs(5); }),
               "Cannot use SetDiscardTs with managedDB=false.");
  EXPECT_DEATH(inDB([](DB& db) {
                 auto txn = db.NewTransaction(false);
                 // Sets the counter directly, so Discard sees one open iterator without a real one
                 // having to be made and leaked.
                 txnTestPeer::setOpenIterators(*txn, 1);
                 txn->Discard();
               }),
               "Unclosed iterator at time of Txn.Discard.");
  txnCb noUser;
  EXPECT_DEATH(runTxnCallback(&noUser), "Must have caught a nil callback for txn.CommitWith");
  EXPECT_DEATH(runTxnCallback(nullptr), "txn callback is nil");
}

// A child commits a transaction, then leaves an unfinished one in the log
// (entries marked bitTxn without their finish marker) and is killed. The
// reopened database holds the first and none of the second, and its
// timestamps continue above every version on disk.
TEST_F(TxnTest, ReplayAppliesFinishedTransactionsOnly) {
  Open(Opts());
  ASSERT_TRUE(Put("before", "v").ok());
  ASSERT_TRUE(db_->Close().ok());  // a level-0 table at version 1
  // The parent must hold no database when it forks: a child gets only the forking thread, and it
  // opens the same directory itself.
  db_.reset();

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = DB::Open(Opts());
    // The child leaves with _exit so that it does not run the parent's test cleanup. The codes 3
    // to 6 tell which step failed, and the parent prints the code when the child was not ended by
    // a signal.
    if (!db.ok()) ::_exit(3);
    Status s = (*db)->Update([](Txn* t) {
      Status a = t->Set("committed1", "v");
      return a.ok() ? t->Set("committed2", "v") : a;
    });
    if (!s.ok()) ::_exit(4);
    std::vector<Entry> torn;
    for (const char* k : {"torn1", "torn2"}) {
      // "before" took timestamp 1 and the child's commit took 2, so 3 is what the next transaction
      // would have used. batchSet writes the entries as given and adds no marker. The kill then
      // prevents a Close, which would have flushed the memtable, so the reopen has to replay the
      // log.
      Entry e = NewEntry(y::KeyWithTs(k, 3), "v");
      e.meta = bitTxn;
      torn.push_back(std::move(e));
    }
    if (!internals(db->get())->batchSet(std::move(torn)).ok()) ::_exit(5);
    ::kill(::getpid(), SIGKILL);
    ::_exit(6);
  }
  int status;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child failed: " << WEXITSTATUS(status);

  Open(Opts());
  EXPECT_EQ(GetValue("before"), "v");
  EXPECT_EQ(GetValue("committed1"), "v");
  EXPECT_EQ(GetValue("committed2"), "v");
  EXPECT_EQ(GetValue("torn1"), std::nullopt);
  EXPECT_EQ(GetValue("torn2"), std::nullopt);
  auto txn = db_->NewTransaction(true);
  // The torn entries at 3 were dropped in replay and do not raise the timestamp. The next commit
  // therefore takes 3 itself, as the last line checks.
  EXPECT_EQ(txn->ReadTs(), 2u) << "the highest version on disk";
  ASSERT_TRUE(txn->Set("after", "v").ok());
  ASSERT_TRUE(txn->Commit().ok());
  auto item = db_->NewTransaction(false)->Get("after");
  ASSERT_TRUE(item.ok());
  EXPECT_EQ((*item)->Version(), 3u);
}

// Random transactions (sets, deletes, large values in the value log, write
// batches, conflicting commits, discards) on the engine and on a model;
// compared after every commit, at snapshots held open, and after reopens.
TEST_F(TxnTest, ModelOfVersions) {
  struct Version {
    std::optional<std::string> value;  // nullopt: deleted
    uint64_t version = 0;              // 0: written by a batch (unknown)
  };
  using Model = std::map<std::string, Version>;
  Model model;
  // The fixed seed makes each run draw the same operations, so a failing round can be repeated.
  std::mt19937 rng(7);
  // Only 200 different keys, so that keys gather many versions and the deletes often hit existing
  // ones.
  auto key = [&] { return fmt::format("key{:03}", rng() % 200); };
  auto value = [&] {
    // About one value in ten has 1500 to 4499 bytes, above the threshold of 1024, and goes to the
    // value log. The others have 0 to 39 bytes, so empty values occur too.
    size_t n = rng() % 10 == 0 ? 1500 + rng() % 3000 : rng() % 40;  // some beyond the threshold
    std::string v(n, 'a');
    for (char& c : v) c = static_cast<char>('a' + rng() % 26);
    return v;
  };

  auto check = [&](Txn* txn, const Model& want) {
    // Goes through the whole key range and not just the model's keys, so a key that should be
    // absent is noticed as well. Deleted and never written keys must look the same to a reader.
    for (int i = 0; i < 200; ++i) {
      std::string k = fmt::format("key{:03}", i);
      auto it = want.find(k);
      auto item = txn->Get(k);
      if (it == want.end() || !it->second.value) {
        ASSERT_TRUE(Is(item.status(), ErrKeyNotFound)) << k << ": " << item.status();
        continue;
      }
      ASSERT_TRUE(item.ok()) << k << ": " << item.status();
      EXPECT_EQ(*(*item)->ValueCopy(), *it->second.value) << k;
      if (it->second.version != 0) {
        EXPECT_EQ((*item)->Version(), it->second.version) << k;
      }
    }
  };
  auto checkLatest = [&] {
    auto txn = db_->NewTransaction(false);
    check(txn.get(), model);
  };

  Open(SmallOpts());
  std::vector<std::pair<std::unique_ptr<Txn>, Model>> snapshots;
  for (int round = 0; round < 400; ++round) {
    // Of 100 draws, 60 are transactions and 10 each are conflicts, write batches and snapshots.
    // Another 3 reopen the database, and the remaining 7 do nothing but the check at the end of
    // the round.
    int op = static_cast<int>(rng() % 100);
    if (op < 60) {
      auto txn = db_->NewTransaction(true);
      // Kept apart from the model until the commit succeeds; a discarded transaction must leave
      // the model untouched.
      std::map<std::string, std::optional<std::string>> writes;  // the latest write of each key
      int n = 1 + static_cast<int>(rng() % 20);
      for (int i = 0; i < n; ++i) {
        std::string k = key();
        if (rng() % 4 == 0) {
          ASSERT_TRUE(txn->Delete(k).ok());
          writes[k] = std::nullopt;
        } else {
          std::string v = value();
          ASSERT_TRUE(txn->Set(k, v).ok());
          writes[k] = v;
        }
      }
      if (rng() % 10 == 0) {
        txn->Discard();
      } else {
        ASSERT_TRUE(txn->Commit().ok());
        const uint64_t ts = internals(db_.get())->oracleHandle()->nextTs() - 1;
        for (auto& [k, v] : writes) model[k] = {v, ts};
      }
    } else if (op < 70) {
      // A read-modify-write that loses against a commit of its key.
      std::string k = key();
      auto loser = db_->NewTransaction(true);
      // This read is what makes the later commit fail; a transaction that only set the key would
      // not conflict. It counts even when the key is not found.
      auto read = loser->Get(k);
      ASSERT_TRUE(read.ok() || Is(read.status(), ErrKeyNotFound)) << read.status();
      ASSERT_TRUE(loser->Set(k, "loser").ok());
      std::string v = value();
      ASSERT_TRUE(Put(k, v).ok());
      model[k] = {v, internals(db_.get())->oracleHandle()->nextTs() - 1};
      EXPECT_TRUE(Is(loser->Commit(), ErrConflict));
    } else if (op < 80) {
      auto wb = db_->NewWriteBatch();
      int n = 1 + static_cast<int>(rng() % 300);
      for (int i = 0; i < n; ++i) {
        std::string k = key();
        if (rng() % 5 == 0) {
          ASSERT_TRUE(wb->Delete(k).ok());
          // The model can change before the flush because nothing reads it until the round's
          // check. For a key drawn twice in one batch, the later operation wins in both.
          model[k] = {std::nullopt, 0};
        } else {
          std::string v = value();
          ASSERT_TRUE(wb->Set(k, v).ok());
          model[k] = {v, 0};
        }
      }
      ASSERT_TRUE(wb->Flush().ok());
    } else if (op < 90) {
      if (snapshots.size() < 4) {
        // The model is copied along with the snapshot, so later rounds can change the live one
        // while this copy still describes what the held transaction must see.
        snapshots.emplace_back(db_->NewTransaction(false), model);
      } else {
        size_t i = rng() % snapshots.size();
        check(snapshots[i].first.get(), snapshots[i].second);
        snapshots.erase(snapshots.begin() + static_cast<long>(i));
      }
    } else if (op < 93) {
      // Snapshots are checked and then destroyed before the reopen, since a transaction must not
      // outlive its database.
      for (auto& [txn, want] : snapshots) check(txn.get(), want);
      snapshots.clear();
      Reopen(SmallOpts());
    }
    checkLatest();
    // A failed ASSERT inside the check lambda returns only from the lambda. Without this line the
    // rounds would go on after the engine and the model have parted.
    if (HasFatalFailure()) return;
  }
  snapshots.clear();
  Reopen(SmallOpts());
  checkLatest();
  // Guards the test's own reach: with a single table, the rounds above would not have shown that a
  // read picks the right version among several.
  EXPECT_GT(internals(db_.get())->levels()->level(0).numTables(), 1) << "reads crossed tables too";
}

}  // namespace
}  // namespace fendra
