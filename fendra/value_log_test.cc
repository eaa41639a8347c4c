/*
 * Drives a value log through real files in a temp directory and checks the pointers, the bytes
 * read back and the files left on disk. A test opens the log through the fixture, writes lists of
 * key-value pairs as requests, keeps the pointers that come back and reads through them, often
 * after a reopen that forces replay. The fixture owns the key registry, the options, the threshold
 * and the log; the log holds raw pointers to the registry and the threshold, so both must outlive
 * it. Open has to come before a write or a read, because the log object exists only from then on.
 * Parameterized tests run once with plain files and once with encrypted ones, while the in-memory
 * test builds its own log without the fixture.
 */
#include "fendra/value_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "fendra/meta.h"
#include "fendra/testing/faulty_fs.h"
#include "fendra/testing/line_log.h"
#include "fendra/testing/log_peer.h"
#include "fendra/testing/temp_dir.h"
#include "fendra/y/errors.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;
using KVs = std::vector<std::pair<std::string, std::string>>;

// A value that names its seed, so that a read of the wrong bytes shows.
std::string Val(size_t n, int seed) {
  // The fill letter comes from the seed and the tag overwrites the front: Val(8, 27) is
  // "27:bbbbb". The tag is cut to n, so Val(1, 10) is just "1" and a length of 0 gives an empty
  // string.
  std::string v(n, static_cast<char>('a' + seed % 26));
  std::string tag = std::to_string(seed) + ":";
  v.replace(0, std::min(n, tag.size()), tag.substr(0, std::min(n, tag.size())));
  return v;
}

std::string Key(int i) { return y::KeyWithTs("key" + std::to_string(i), 1); }

// A value log in a temp directory, plain or encrypted (the parameter).
// Files are 1 MiB (mapped at 2 MiB) and values of 1024 bytes or more go to
// the log, so that rotation and growth happen at small sizes.
class ValueLogTest : public testing::TestWithParam<bool>, public testutil::TempDir {
 public:
  void SetUp() override {
    KeyRegistryOptions ko;
    ko.InMemory = true;  // keys live as long as the test: enough across reopens
    // Only the encrypted run sets a master key. The registry is built once per test and passed to
    // every open, so files written before a reopen can still be decrypted after it.
    if (GetParam()) ko.EncryptionKey = std::string(16, 'm');
    registry_ = OpenKeyRegistry(ko).value();
    opt_ = DefaultOptions(Dir());
    opt_.Logger = nullptr;
    opt_.ValueLogFileSize = 1 << 20;
    opt_.ValueThreshold = 1024;
    ASSERT_TRUE(checkAndSetOptions(opt_).ok());
  }
  void TearDown() override { Close(); }

  // Leaves the status to the caller, for tests that expect the open to fail. The previous log is
  // closed first, so two logs do not work on the same directory at once. The threshold is created
  // before the log because init takes its address.
  Status TryOpen(const Options& o) {
    Close();
    threshold_ = initVlogThreshold(o);
    threshold_->Start();
    vlog_ = std::make_unique<valueLog>();
    // On an error here or in open, vlog_ stays set, so the next Close still closes the half-opened
    // log and expects that to succeed.
    RETURN_IF_ERROR(vlog_->init(o, registry_.get(), threshold_.get()));
    return vlog_->open();
  }
  void Open(const Options& o) {
    Status s = TryOpen(o);
    ASSERT_TRUE(s.ok()) << s;
  }
  void Open() { Open(opt_); }
  // May be called repeatedly: after the first call vlog_ is null and nothing is left to close. The
  // log is destroyed before the threshold it points to.
  void Close() {
    if (vlog_) {
      EXPECT_TRUE(vlog_->Close().ok());
    }
    vlog_.reset();
    threshold_.reset();
  }
  void Reopen() {
    Close();
    Open();
  }

  // One request per list, written by one call; the pointers of each.
  std::vector<std::vector<valuePointer>> WriteRequests(const std::vector<KVs>& lists,
                                                       Status* err = nullptr) {
    // Each list becomes one request and all of them go into a single write call, which matters for
    // rotation and validation since both work request by request. Pointers are collected even when
    // the write fails, so a caller can see how many records went in before the error. Without err,
    // a failure is reported here as a test failure.
    requests reqs;
    for (const KVs& kvs : lists) {
      requestRef r = newRequest();
      for (const auto& [k, v] : kvs) r->Entries.push_back(NewEntry(k, v));
      reqs.push_back(std::move(r));
    }
    Status s = vlog_->write(reqs);
    if (err != nullptr) {
      *err = s;
    } else {
      EXPECT_TRUE(s.ok()) << s;
    }
    std::vector<std::vector<valuePointer>> out;
    for (const requestRef& r : reqs) out.push_back(r->Ptrs);
    return out;
  }
  std::vector<valuePointer> Write(const KVs& kvs) { return WriteRequests({kvs})[0]; }
  valuePointer Put(const std::string& key, const std::string& value) {
    return Write({{key, value}})[0];
  }
  // Copies the bytes into a string, so the vlogValue and whatever lock it holds are gone on
  // return. Tests that must keep a value pinned call Read directly instead.
  StatusOr<std::string> Get(const valuePointer& vp) {
    StatusOr<vlogValue> v = vlog_->Read(vp);
    if (!v.ok()) return v.status();
    return std::string(v->value());
  }
  void ExpectValue(const valuePointer& vp, const std::string& want) {
    StatusOr<std::string> got = Get(vp);
    ASSERT_TRUE(got.ok()) << got.status() << " for " << fmt::format("{}", vp);
    EXPECT_EQ(*got, want);
  }

  std::string Path(uint32_t fid) const { return vlogFilePath(Dir(), fid); }
  // The append position in the newest file. If it is unchanged after a write, nothing was
  // appended.
  uint32_t WritableOffset() const { return valueLogTestPeer::writableOffset(*vlog_); }
  // Members are destroyed in reverse order, so the log goes first, then the threshold, and the
  // registry last.
  std::unique_ptr<KeyRegistry> registry_;
  Options opt_;
  std::unique_ptr<vlogThreshold> threshold_;
  std::unique_ptr<valueLog> vlog_;
};

INSTANTIATE_TEST_SUITE_P(Plain, ValueLogTest, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Encrypted, ValueLogTest, testing::Values(true));

TEST_P(ValueLogTest, InlineOrValueLogAtTheDefaultThreshold) {
  Options o = opt_;
  o.ValueThreshold = 1 << 20;
  Open(o);
  // The limit is inclusive: a value of exactly 1048576 bytes equals the threshold and goes to the
  // log, while one byte less stays inline.
  struct Case {
    size_t len;
    bool inVlog;
  } cases[] = {{0, false}, {100, false}, {1048575, false}, {1048576, true}, {1048577, true}};
  int i = 0;
  for (const Case& c : cases) {
    std::string v = Val(c.len, i);
    uint32_t before = WritableOffset();
    valuePointer vp = Put(Key(i++), v);
    if (!c.inVlog) {
      EXPECT_TRUE(vp.IsZero()) << c.len << " bytes stay inline";
      EXPECT_EQ(WritableOffset(), before) << "nothing appended";
      continue;
    }
    EXPECT_FALSE(vp.IsZero()) << c.len << " bytes go to the value log";
    // Such a value alone takes the file past its 1 MiB limit, so a rotation follows the write and
    // the next record lands right behind the 20-byte header of a new file.
    EXPECT_EQ(vp.Offset, 20u) << "each of these rotates the file: the next starts afresh";
    EXPECT_EQ(vp.Encode().size(), 12u);
    ExpectValue(vp, v);
  }

  // Only small values: one zero pointer per entry, nothing appended.
  uint32_t before = WritableOffset();
  // Inline entries, the empty value included, still get a pointer each, so Ptrs can be matched
  // with Entries by index.
  std::vector<valuePointer> ptrs = Write({{Key(10), "a"}, {Key(11), "b"}, {Key(12), ""}});
  EXPECT_EQ(ptrs, std::vector<valuePointer>(3));
  EXPECT_EQ(WritableOffset(), before);
}

TEST_P(ValueLogTest, RecordsStandAloneWithoutTransactionBits) {
  Open();
  requests reqs{newRequest()};
  Entry e = NewEntry(Key(1), Val(2000, 1));
  // The record on disk loses bitTxn but keeps bitDelete, while the caller's entry keeps both.
  // Other fields are set to distinct values so that a mix-up between them would show.
  e.meta = bitTxn | bitDelete;
  e.UserMeta = 7;
  e.ExpiresAt = 99;
  reqs[0]->Entries.push_back(e);
  ASSERT_TRUE(vlog_->write(reqs).ok());
  valuePointer vp = reqs[0]->Ptrs[0];
  EXPECT_EQ(reqs[0]->Entries[0].meta, bitTxn | bitDelete) << "the entry keeps its bits";

  Reopen();  // the records of file 1 are read back by replay
  std::vector<Entry> got;
  // A raw pointer to a file owned by the log; it is used only while the log stays open.
  logFile* lf = valueLogTestPeer::file(*vlog_, vp.Fid);
  ASSERT_NE(lf, nullptr);
  ASSERT_TRUE(lf->iterate(0, [&](const Entry& en, const valuePointer& p) {
                  EXPECT_EQ(p, vp);
                  got.push_back(en);
                  return OkStatus();
                }).ok());
  ASSERT_EQ(got.size(), 1u) << "a record with bitTxn but no finish marker would not be delivered";
  EXPECT_EQ(got[0].meta, bitDelete);
  EXPECT_EQ(got[0].UserMeta, 7);
  EXPECT_EQ(got[0].ExpiresAt, 99u);
  EXPECT_EQ(got[0].Key, Key(1));
}

TEST_P(ValueLogTest, OpenCutsTheNewestFileAndStartsAFreshOne) {
  Open();
  EXPECT_EQ(Files(), (std::vector<std::string>{"000001.vlog", "DISCARD"}));
  valuePointer a = Put(Key(1), Val(3000, 1));
  // Len is copied from the result itself, so this comparison pins down only the file id and the
  // offset.
  EXPECT_EQ(a, (valuePointer{.Fid = 1, .Len = a.Len, .Offset = 20}));
  // Opening does not go on appending to file 1 but creates file 2, which is why the next pointer
  // has Fid 2.
  Reopen();
  valuePointer b = Put(Key(2), Val(3000, 2));
  EXPECT_EQ(b.Fid, 2u);
  uint32_t end2 = WritableOffset();
  Close();
  EXPECT_EQ(fs::file_size(Path(2)), end2) << "close cuts the newest file to its used length";

  // A torn tail: the first half of a copy of the last record.
  std::string file2 = Contents(Path(2));
  // The appended bytes begin like a valid record but end halfway. Replay therefore has to notice
  // that the record is incomplete, not merely that its start is garbage.
  Append(Path(2), file2.substr(b.Offset, b.Len / 2));
  Open();
  EXPECT_EQ(fs::file_size(Path(2)), end2) << "cut back to its valid end";
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"000001.vlog", "000002.vlog", "000003.vlog", "DISCARD"}));
  valuePointer c = Put(Key(3), Val(100 * 1024, 3));
  EXPECT_EQ(c.Fid, 3u);
  EXPECT_EQ(c.Offset, 20u);
  ExpectValue(a, Val(3000, 1));
  ExpectValue(b, Val(3000, 2));
  ExpectValue(c, Val(100 * 1024, 3));
  EXPECT_EQ(vlog_->sortedFids(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_P(ValueLogTest, HeaderOnlyFilesGoUnlessNewest) {
  Open();
  // File 1 is kept here although it holds no record, because it is the newest at the time of the
  // open. On the later open it is no longer the newest and is removed.
  Reopen();  // 000001.vlog was never written to: 20 bytes, but the newest
  EXPECT_EQ(fs::file_size(Path(1)), 20u);
  valuePointer v = Put(Key(1), Val(5000, 1));
  EXPECT_EQ(v.Fid, 2u);
  Close();
  std::ofstream(Path(7)).close();      // torn at creation: not even a header
  Append(Path(8), Contents(Path(2)));  // a copy of file 2 as the newest
  Open();
  EXPECT_FALSE(fs::exists(Path(1)));
  EXPECT_FALSE(fs::exists(Path(7)));
  // File 2 stays because it has a record, file 8 because it is the newest and has one, and 9 is
  // the fresh file, numbered one above the highest id found.
  EXPECT_EQ(vlog_->sortedFids(), (std::vector<uint32_t>{2, 8, 9}));
  ExpectValue(v, Val(5000, 1));
}

TEST_P(ValueLogTest, FileNames) {
  // Ids must fit in 32 unsigned bits: 4294967296 is 2^32, one too many. "1.vlog" and "000001.vlog"
  // both parse to id 1 and so collide. The last case holds names that do not end in ".vlog", which
  // the open passes over.
  struct Case {
    std::vector<std::string> names;
    std::string error;  // empty: the open succeeds
  } cases[] = {
      {{"abc.vlog"}, "Unable to parse log id.. Path="},
      {{"-1.vlog"}, "Unable to parse log id.. Path="},
      {{"4294967296.vlog"}, "Unable to parse log id.. Path="},
      {{"1.vlog", "000001.vlog"}, "Duplicate file found. Please delete one.. Path="},
      {{"vlog", "x.vlog.bak", "000001.sst"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0]);
    for (const std::string& n : c.names) Append(n, std::string(20, '\0'));
    Status s = TryOpen(opt_);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      EXPECT_NE(s.message().find(c.error), std::string::npos) << s;
    }
    Close();
    // The case's own names go first, then whatever the open itself created, so the next case
    // starts with an empty directory.
    for (const std::string& n : c.names) fs::remove(dir() / n);
    for (const std::string& n : Files()) fs::remove(dir() / n);
  }

  // A file under a name other than the canonical one is read where it is.
  Open();
  valuePointer v = Put(Key(1), Val(2000, 1));
  Close();
  // The id is still 1 after the rename, only without the zero padding. A log that rebuilt the path
  // from the id would miss the file or create an empty one beside it.
  fs::rename(Path(1), dir() / "1.vlog");
  Open();
  ExpectValue(v, Val(2000, 1));
  EXPECT_FALSE(fs::exists(Path(1))) << "no empty file shadows it";
}

TEST_P(ValueLogTest, ReadErrors) {
  Open();
  valuePointer old = Put(Key(1), Val(2000, 1));
  // Puts the two records in different files: old sits in a finished file, cur in the one being
  // appended to, where reads are also checked against the append offset.
  Reopen();
  valuePointer cur = Put(Key(2), Val(2000, 2));
  uint32_t end = WritableOffset();
  auto Text = [](std::string want) {
    return [want](const Status& s) { return s.message().find(want) != std::string::npos; };
  };
  // The trailing underscore avoids the EOF macro of the C library.
  auto EOF_ = [](const Status& s) { return Is(s, y::ErrEOF); };
  // The old record is the last in its file, so shifting its offset by one makes it end one byte
  // past the file. In the wrapping case 20 + 0xffffffff is 19 in 32 bits, which would look like a
  // valid end if the sum were not taken wider. An offset equal to the append offset is refused
  // too, since no record starts there yet. With ten bytes missing, the lengths in the record's
  // header no longer fit in Len.
  struct Case {
    const char* name;
    valuePointer vp;
    std::function<bool(const Status&)> check;
  } cases[] = {
      {"no such file", {.Fid = 9, .Len = 30, .Offset = 20}, Text("file with ID: 9 not found")},
      {"zero pointer", {}, Text("file with ID: 0 not found")},
      {"at the append offset",
       {.Fid = cur.Fid, .Len = 30, .Offset = end},
       Text(fmt::format("Invalid value pointer offset: {} greater than current offset: {}", end,
                        end))},
      {"past the file", {.Fid = old.Fid, .Len = old.Len, .Offset = old.Offset + 1}, EOF_},
      {"past the mapping", {.Fid = old.Fid, .Len = 8, .Offset = 1u << 30}, EOF_},
      {"length wraps", {.Fid = old.Fid, .Len = 0xffffffff, .Offset = old.Offset}, EOF_},
      {"too short for its lengths",
       {.Fid = old.Fid, .Len = old.Len - 10, .Offset = old.Offset},
       Text("Invalid read: Len: ")},
      {"no header at all", {.Fid = old.Fid, .Len = 1, .Offset = old.Offset}, Text("Invalid read")},
  };
  for (const Case& c : cases) {
    StatusOr<vlogValue> r = vlog_->Read(c.vp);
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      EXPECT_TRUE(c.check(r.status())) << c.name << ": " << r.status();
    }
  }
  // Every failure released its lock: the file can still be closed.
  ExpectValue(old, Val(2000, 1));
  ExpectValue(cur, Val(2000, 2));
}

TEST_P(ValueLogTest, PointerIntoAShortenedFile) {
  Open();
  // One request puts both records into the same file back to back, so the cut below damages the
  // second and leaves the first whole.
  std::vector<valuePointer> vps = Write({{Key(1), Val(3000, 1)}, {Key(2), Val(3000, 2)}});
  Close();
  Truncate(Path(1), vps[1].Offset + vps[1].Len / 2);  // lost while closed
  Open();
  ExpectValue(vps[0], Val(3000, 1));
  // The pointer was valid when it was handed out, but its range now ends beyond the file. That
  // must come back as an error, not as an access to bytes the file no longer has.
  StatusOr<std::string> r = Get(vps[1]);
  EXPECT_TRUE(Is(r.status(), y::ErrEOF)) << r.status();
}

TEST_P(ValueLogTest, ChecksumVerification) {
  Open();
  std::string v = Val(4000, 3);
  valuePointer vp = Put(Key(3), v);
  // One byte in the middle of the value, through the file: the mapping is
  // shared, so the reader sees it.
  CorruptByte(Path(vp.Fid), vp.Offset + vp.Len - 100);

  // Switched on the open log, so the same pointer can be read with and without verification and no
  // reopen intervenes.
  valueLogTestPeer::setVerifyValueChecksum(*vlog_, true);
  StatusOr<std::string> bad = Get(vp);
  EXPECT_TRUE(Is(bad.status(), y::ErrChecksumMismatch)) << bad.status();
  EXPECT_NE(bad.status().message().find(fmt::format(
                "value corrupted for vp: {{Fid:{} Len:{} Offset:{}}}", vp.Fid, vp.Len, vp.Offset)),
            std::string::npos)
      << bad.status();

  valueLogTestPeer::setVerifyValueChecksum(*vlog_, false);
  StatusOr<std::string> got = Get(vp);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->size(), v.size());
  EXPECT_NE(*got, v) << "read as stored, altered";
  // Exactly one byte differs in both modes: with a counter-mode cipher, a changed stored byte
  // alters only the byte at the same position after decryption.
  int diff = 0;
  for (size_t i = 0; i < v.size(); ++i) diff += (*got)[i] != v[i];
  EXPECT_EQ(diff, 1);
}

TEST_P(ValueLogTest, EncryptedFilesHideTheirValues) {
  Open();
  std::string v = std::string(3000, 'S') + "secret";
  valuePointer vp = Put(Key(1), v);
  Close();
  std::string file = Contents(Path(vp.Fid));
  // Both sides are booleans, so the check works in either mode: the text must be absent from an
  // encrypted file and present in a plain one.
  EXPECT_EQ(file.find("secret") == std::string::npos, GetParam());
  // The first eight bytes of the file are read as a big-endian key id, which is zero for a plain
  // file.
  EXPECT_EQ(y::GetUint64BE(file.data()) != 0, GetParam()) << "the key id in the header";
  Open();
  ExpectValue(vp, v);
}

TEST_P(ValueLogTest, Rotation) {
  // The entry limit must be exceeded, not just reached: four entries rotate at a limit of 3 but
  // not at 4. By size, 2 * 600 KiB is 1228800 bytes, above the 1048576 limit, while 2 * 500 KiB is
  // 1024000 and stays below it.
  struct Case {
    const char* name;
    uint32_t maxEntries;
    std::vector<size_t> sizes;  // one request
    bool rotates;
  } cases[] = {
      {"by entries", 3, {2000, 2000, 2000, 2000}, true},
      {"at the entry limit", 4, {2000, 2000, 2000, 2000}, false},
      {"by size", 1000, {600 << 10, 600 << 10}, true},
      {"below the size", 1000, {500 << 10, 500 << 10}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = opt_;
    o.ValueLogMaxEntries = c.maxEntries;
    Open(o);
    KVs kvs;
    for (size_t i = 0; i < c.sizes.size(); ++i) kvs.push_back({Key(i), Val(c.sizes[i], i)});
    std::vector<valuePointer> vps = Write(kvs);
    // Rotation is decided after the request, so all its records share one file and the end of the
    // last one is the used length of that file.
    uint32_t end = vps.back().Offset + vps.back().Len;
    uint32_t newest = vlog_->sortedFids().back();
    if (c.rotates) {
      EXPECT_EQ(newest, vps[0].Fid + 1);
      EXPECT_EQ(fs::file_size(Path(vps[0].Fid)), end) << "cut to its used length";
      EXPECT_EQ(WritableOffset(), 20u);
      EXPECT_EQ(Put(Key(99), Val(2000, 99)).Fid, newest);
    } else {
      EXPECT_EQ(newest, vps[0].Fid);
      EXPECT_EQ(WritableOffset(), end);
    }
    for (size_t i = 0; i < kvs.size(); ++i) ExpectValue(vps[i], kvs[i].second);
    Close();
    // Empties the directory, so the next case does not find the files of this one.
    Clear();
  }
}

TEST_P(ValueLogTest, ARequestLargerThanTheMappingGrowsIt) {
  Open();
  KVs kvs;
  // Three values of 900 KiB come to 2764800 bytes, past the 2097152 mapped. As a request is not
  // split over files, the mapping has to grow in the middle of it.
  for (int i = 0; i < 3; ++i) kvs.push_back({Key(i), Val(900 << 10, i)});
  std::vector<valuePointer> vps = Write(kvs);
  uint32_t end = vps[2].Offset + vps[2].Len;
  EXPECT_GT(end, 2u << 20) << "past the 2 MiB mapping";
  EXPECT_EQ(vps[2].Fid, 1u);
  for (int i = 0; i < 3; ++i) ExpectValue(vps[i], kvs[i].second);
  // The file is over 1 MiB, so it was rotated after the request and cut from its mapped size to
  // its used length.
  EXPECT_EQ(fs::file_size(Path(1)), end);
  Reopen();
  for (int i = 0; i < 3; ++i) ExpectValue(vps[i], kvs[i].second);
}

// A file that cannot grow fails the write and leaves no hole: values
// written afterwards survive the next open's replay.
TEST_P(ValueLogTest, FailedGrowthLeavesNoGap) {
  auto faulty = std::make_shared<testutil::FaultyFileSystem>();
  Open(opt_.WithFileSystem(faulty));
  // The first two values take 1843200 bytes and fit in the 2 MiB mapping; the third needs the
  // growth that the fault refuses.
  KVs kvs;
  for (int i = 0; i < 3; ++i) kvs.push_back({Key(i), Val(900 << 10, i)});
  // Growing past the 2 MiB mapping fails, as on a full disk.
  faulty->AddFault({.op = testutil::FsOp::kTruncate, .path = ".vlog", .err = EFBIG});
  Status err;
  std::vector<valuePointer> failed = WriteRequests({kvs}, &err)[0];
  EXPECT_EQ(faulty->Injected(), 1);
  EXPECT_FALSE(err.ok());
  ASSERT_EQ(failed.size(), 2u) << "two records went in before the failure";
  // Space for the third record was claimed before the growth failed. If the offset stayed
  // advanced, the next record would follow a gap, and replay would stop there and drop it.
  EXPECT_EQ(WritableOffset(), failed[1].Offset + failed[1].Len) << "the claim was given back";

  valuePointer after = Put(Key(9), Val(3000, 9));
  if (GetParam()) {
    // Encrypted: the offset is not reused under the same counter blocks.
    EXPECT_EQ(after.Fid, failed[1].Fid + 1);
    EXPECT_EQ(after.Offset, vlogHeaderSize);
  } else {
    EXPECT_EQ(after.Offset, failed[1].Offset + failed[1].Len);
  }
  // Reopens with opt_, which does not use the faulty file system, so replay runs without injected
  // faults.
  Reopen();
  ExpectValue(after, Val(3000, 9));
}

// Once a mebibyte of whole pages has gathered, write-back of it starts
// without waiting. The real file system takes every range it is given
// (nothing is logged); a failure to start is only a missed hint: it is
// logged once, no more starts are tried, and no write fails.
TEST_P(ValueLogTest, WritebackStartsPerMebibyteAndStopsAtItsFirstFailure) {
  auto faulty = std::make_shared<testutil::FaultyFileSystem>();
  auto log = std::make_shared<testutil::LineLog>();
  Options o = opt_.WithFileSystem(faulty).WithLogger(log);
  // Large enough for one round of writes to stay in a single file, so no rotation cuts the
  // write-back count short.
  o.ValueLogFileSize = 8 << 20;
  std::vector<valuePointer> vps;
  // Writes 10 * 300 KiB, or 3072000 bytes, which passes two whole mebibytes. Seeds go on from the
  // size of vps, so the second round uses 10 to 19 and every value can be checked at the end.
  auto writeThreeMiB = [&] {
    for (int i = 0; i < 10; ++i) {
      const int n = static_cast<int>(vps.size());
      vps.push_back(Put(Key(n), Val(300 << 10, n)));
    }
  };
  Open(o);
  writeThreeMiB();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(log->Warnings().empty()) << log->Warnings().front();

  Open(o);
  faulty->AddFault({.op = testutil::FsOp::kWriteback, .path = ".vlog", .times = -1});
  writeThreeMiB();
  // The round has enough bytes for two starts, so a count of 1 shows that the second was not
  // tried.
  EXPECT_EQ(faulty->Injected(), 1) << "no start after the first failure";
  ASSERT_EQ(log->Warnings().size(), 1u);
  EXPECT_NE(log->Warnings()[0].find("write-back"), std::string::npos) << log->Warnings()[0];

  Reopen();
  for (int i = 0; i < static_cast<int>(vps.size()); ++i) ExpectValue(vps[i], Val(300 << 10, i));
}

TEST_P(ValueLogTest, ValidateWrites) {
  Open();
  auto Req = [](std::vector<int64_t> bytes) {
    requestRef r = newRequest();
    // Builds an entry counted as exactly b bytes: a one-byte key, b - 27 value bytes, 22 for the
    // header and 4 for the checksum. b must therefore be at least 27.
    for (int64_t b : bytes) r->Entries.push_back(NewEntry("k", std::string(b - 27, 'v')));
    return r;
  };
  EXPECT_EQ(vlogRequestBytes({NewEntry("k", "v")}), 1 + 1 + 22 + 4) << "inline entries count too";
  // The offset may reach 4294967295 but not pass it: from 100 below, 60 + 40 fits and 60 + 41 does
  // not. From 200 below, requests of 100 and 150 pass because the first leaves the file over its
  // size limit and the second is counted from 0. As one request the same 250 bytes fail.
  struct Case {
    const char* name;
    int64_t start;
    std::vector<std::vector<int64_t>> reqs;
    std::string error;
  } cases[] = {
      {"reaches the maximum", maxVlogFileSize - 100, {{60, 40}}, ""},
      {"one byte beyond",
       maxVlogFileSize - 100,
       {{60, 41}},
       "Request size offset 4294967296 is bigger than maximum offset 4294967295"},
      // Past ValueLogFileSize a rotation follows: the next request counts from 0.
      {"rotation between requests", maxVlogFileSize - 200, {{100}, {150}}, ""},
      {"no rotation within a request", maxVlogFileSize - 200, {{100, 150}}, "bigger than"},
  };
  for (const Case& c : cases) {
    requests reqs;
    for (const auto& b : c.reqs) reqs.push_back(Req(b));
    uint32_t saved = WritableOffset();
    valueLogTestPeer::setWritableOffset(*vlog_, static_cast<uint32_t>(c.start));
    Status s = vlog_->validateWrites(reqs);
    // Restored before the result is checked, so the log goes on with its real offset whatever the
    // outcome.
    valueLogTestPeer::setWritableOffset(*vlog_, saved);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s;
    } else {
      EXPECT_NE(s.message().find(c.error), std::string::npos) << c.name << ": " << s;
    }
  }
  // A file that has not been rotated is filled to at most ValueLogFileSize, so a request of this
  // many bytes still ends within the maximum offset.
  EXPECT_EQ(maxVlogRequestBytes(opt_), maxVlogFileSize - (1 << 20));

  // write refuses what validation refuses, before appending anything.
  valueLogTestPeer::setWritableOffset(*vlog_, static_cast<uint32_t>(maxVlogFileSize - 100));
  Status err;
  WriteRequests({{{Key(1), Val(2000, 1)}}}, &err);
  EXPECT_NE(err.message().find("while validating writes"), std::string::npos) << err;
  // Nothing was appended, so the real offset is still just behind the header. Closing cuts the
  // file to this offset, so it must not keep the artificial one near 4 GiB.
  valueLogTestPeer::setWritableOffset(*vlog_, 20);
}

TEST_P(ValueLogTest, ThresholdFollowsThePercentile) {
  Options o = opt_;
  o.VLogPercentile = 0.99;
  Open(o);
  valuePointer first = Put(Key(0), Val(4000, 0));
  EXPECT_FALSE(first.IsZero()) << "4000 bytes are above the initial 1024";
  for (int i = 1; i < 100; ++i) Put(Key(i), Val(4000, i));
  // The threshold does not move within the write call, so the test polls for it. The deadline
  // turns a threshold that stays put into a failure instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threshold_->valueThreshold() != 4093 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(threshold_->valueThreshold(), 4093) << "the first bound above 4000";
  EXPECT_TRUE(Put(Key(200), Val(4000, 200)).IsZero()) << "now inline";
  // The new threshold is inclusive as well: 4093 bytes go to the log while 4000 are now stored
  // inline.
  EXPECT_FALSE(Put(Key(201), Val(4093, 201)).IsZero());
}

TEST_P(ValueLogTest, IteratorsDeferDeletion) {
  Options o = opt_;
  // Two entries per request exceed a limit of 1, so each request fills a file of its own and the
  // third leaves an empty file 4.
  o.ValueLogMaxEntries = 1;
  Open(o);
  std::vector<valuePointer> vps;
  for (int i = 0; i < 3; ++i)
    vps.push_back(Write({{Key(i), Val(2000, i)}, {Key(i + 10), Val(2000, i)}})[0]);
  EXPECT_EQ(vlog_->sortedFids(), (std::vector<uint32_t>{1, 2, 3, 4}));
  vlog_->updateDiscardStats({{1, 500}, {2, 70}});

  vlog_->incrIteratorCount();
  vlog_->incrIteratorCount();
  valueLogTestPeer::markForDeletion(*vlog_, 1);
  // The file leaves the list at once, yet its contents stay readable until the last iterator is
  // gone.
  EXPECT_EQ(vlog_->sortedFids(), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_TRUE(vlog_->decrIteratorCount().ok());
  EXPECT_TRUE(fs::exists(Path(1))) << "one iterator is still open";
  ExpectValue(vps[0], Val(2000, 0));
  EXPECT_TRUE(vlog_->decrIteratorCount().ok());
  EXPECT_FALSE(fs::exists(Path(1)));
  StatusOr<std::string> gone = Get(vps[0]);
  EXPECT_NE(gone.status().message().find("file with ID: 1 not found"), std::string::npos);
  // Adding 0 returns the current count unchanged, which serves as a plain read. File 2 keeps its
  // 70, so only the deleted file's count is reset.
  EXPECT_EQ(valueLogTestPeer::discard(*vlog_)->Update(1, 0), 0) << "deletion resets the count";
  EXPECT_EQ(valueLogTestPeer::discard(*vlog_)->Update(2, 0), 70);
  EXPECT_EQ(vlog_->sortedFids(), (std::vector<uint32_t>{2, 3, 4}));
}

TEST_P(ValueLogTest, DropAllStartsAgainAtOne) {
  Options o = opt_;
  o.ValueLogMaxEntries = 1;
  Open(o);
  for (int i = 0; i < 3; ++i) Write({{Key(i), Val(2000, i)}, {Key(i + 10), Val(2000, i)}});
  vlog_->updateDiscardStats({{2, 100}});
  StatusOr<int> n = vlog_->dropAll();
  ASSERT_TRUE(n.ok()) << n.status();
  // Three filled files plus the empty one that the last rotation started.
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(Files(), (std::vector<std::string>{"000001.vlog", "DISCARD"}));
  EXPECT_EQ(valueLogTestPeer::discard(*vlog_)->Update(2, 0), 0);
  valuePointer vp = Put(Key(1), Val(2000, 1));
  EXPECT_EQ(vp.Fid, 1u);
  EXPECT_EQ(vp.Offset, 20u);
  ExpectValue(vp, Val(2000, 1));
}

TEST_P(ValueLogTest, ReadOnlyOpenChangesNothing) {
  Open();
  valuePointer a = Put(Key(1), Val(3000, 1));
  Reopen();
  valuePointer b = Put(Key(2), Val(3000, 2));
  Close();
  // The directory gets a torn tail to cut and, on the next line, a missing DISCARD to create. A
  // writable open would change both, so the snapshot can reveal a write in read-only mode.
  Append(Path(2), "torn tail");
  fs::remove(dir() / "DISCARD");
  // Compares names as well as contents, so a created or removed file shows as clearly as an
  // altered one.
  auto Snapshot = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& n : Files()) out.push_back({n, Contents(n)});
    return out;
  };
  auto before = Snapshot();
  Options o = opt_;
  o.ReadOnly = true;
  Open(o);
  ExpectValue(a, Val(3000, 1));
  ExpectValue(b, Val(3000, 2));
  // The returned 5 shows that the count works without a file behind it; the snapshot after the
  // close confirms that nothing was stored.
  EXPECT_EQ(valueLogTestPeer::discard(*vlog_)->Update(1, 5), 5) << "statistics in memory";
  Status err;
  WriteRequests({{{Key(3), Val(3000, 3)}}}, &err);
  EXPECT_FALSE(err.ok()) << "no appends in read-only mode";
  Close();
  EXPECT_EQ(Snapshot(), before);

  Clear();
  Open(o);
  Close();
  EXPECT_TRUE(Files().empty()) << "an empty read-only directory stays empty";
}

TEST_P(ValueLogTest, MetricsOnlyWhenEnabled) {
  for (bool enabled : {true, false}) {
    Options o = opt_;
    o.MetricsEnabled = enabled;
    Open(o);
    // The counters are shared by the whole process and earlier tests have moved them, so only
    // differences are compared.
    int64_t writes = metrics::NumWritesVlog.Value();
    int64_t wbytes = metrics::NumBytesWrittenVlog.Value();
    int64_t reads = metrics::NumReadsVlog.Value();
    int64_t rbytes = metrics::NumBytesReadVlog.Value();
    std::vector<valuePointer> vps = Write({{Key(1), Val(2000, 1)}, {Key(2), "small"}});
    ExpectValue(vps[0], Val(2000, 1));
    // With metrics on, one write and one read are expected: the small value stays inline and is
    // not counted. Byte counts use the pointer's Len, the whole record rather than only the value.
    int64_t k = enabled ? 1 : 0;
    EXPECT_EQ(metrics::NumWritesVlog.Value() - writes, k);
    EXPECT_EQ(metrics::NumBytesWrittenVlog.Value() - wbytes, k * vps[0].Len);
    EXPECT_EQ(metrics::NumReadsVlog.Value() - reads, k);
    EXPECT_EQ(metrics::NumBytesReadVlog.Value() - rbytes, k * vps[0].Len);
    Close();
  }
}

TEST(ValueLogInMemoryTest, NothingOnDisk) {
  Options o;
  o.InMemory = true;
  o.Logger = nullptr;
  ASSERT_TRUE(checkAndSetOptions(o).ok());
  valueLog vlog;
  // Neither a registry nor a threshold is passed, so in this mode the log has to work without
  // them.
  ASSERT_TRUE(vlog.init(o, nullptr, nullptr).ok());
  ASSERT_TRUE(vlog.open().ok());
  requests reqs{newRequest()};
  reqs[0]->Entries.push_back(NewEntry("k", std::string(2 << 20, 'v')));
  EXPECT_TRUE(vlog.write(reqs).ok());
  // Not even zero pointers are filled in here, unlike inline entries in a log on disk. Code that
  // indexes Ptrs by entry must not do so in memory mode.
  EXPECT_TRUE(reqs[0]->Ptrs.empty());
  EXPECT_TRUE(vlog.sync().ok());
  EXPECT_EQ(vlog.dropAll().value(), 0);
  EXPECT_TRUE(vlog.Close().ok());
}

// A reader holding a value keeps its bytes mapped while the file is
// rotated, deleted or closed: each waits for the release. (Under ASan a
// read of unmapped bytes would fail loudly.)
TEST_P(ValueLogTest, HeldValueOutlivesRotationDeletionAndClose) {
  struct Case {
    const char* name;
    bool inOlderFile;  // the held value is not in the file being appended to
    std::function<Status(ValueLogTest*, const valuePointer&)> action;
  } cases[] = {
      {"rotation", false,
       [](ValueLogTest* t, const valuePointer&) {
         Status err;
         // Takes the file past 1 MiB, so the write ends with a rotation. That cuts the file and
         // has to wait for its lock.
         t->WriteRequests({{{Key(5), Val(1100 << 10, 5)}}}, &err);  // leaves it above 1 MiB
         return err;
       }},
      {"deferred deletion", true,
       [](ValueLogTest* t, const valuePointer& vp) {
         // With an iterator counted, marking only queues the file; the decrement to zero performs
         // the deletion, and that is the step that waits.
         t->vlog_->incrIteratorCount();
         valueLogTestPeer::markForDeletion(*t->vlog_, vp.Fid);
         return t->vlog_->decrIteratorCount();
       }},
      {"drop all", true,
       [](ValueLogTest* t, const valuePointer&) { return t->vlog_->dropAll().status(); }},
      {"close", false, [](ValueLogTest* t, const valuePointer&) { return t->vlog_->Close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    std::string v = Val(300 << 10, 1);
    valuePointer vp = Put(Key(1), v);
    if (c.inOlderFile) Put(Key(2), Val(1100 << 10, 2));  // rotates
    // Looked up before the read: filesLock_ comes before a file's lock.
    logFile* lf = valueLogTestPeer::file(*vlog_, vp.Fid);
    ASSERT_NE(lf, nullptr);
    StatusOr<vlogValue> held = vlog_->Read(vp);
    ASSERT_TRUE(held.ok()) << held.status();
    std::atomic<bool> done{false};
    Status result;
    std::thread actor([&] {
      // The status is stored before the flag is set and is read only after the join, so it needs
      // no lock of its own.
      result = c.action(this, vp);
      done = true;
    });
    if (!GetParam()) {
      // A plain value holds its file's lock shared. Once the action is
      // counted waiting for that lock exclusively it cannot finish before
      // the release; the file lives until then, so lf stays valid. (An
      // action that did not wait would end the loop by finishing.)
      while (logFileTestPeer::exclusiveWaiters(*lf) == 0 && !done) std::this_thread::yield();
      // This must not be a fatal assertion: returning early would destroy a thread that has not
      // been joined, which ends the process.
      EXPECT_FALSE(done) << "waits for the reader";
    }
    EXPECT_EQ(held->value(), v);
    // The release has to come before the join. In the plain case the action waits for this lock,
    // so joining first would deadlock.
    held->release();
    actor.join();
    EXPECT_TRUE(result.ok()) << result;
    // In the close case the log has already been closed by the action, so this also requires a
    // second Close to succeed.
    Close();
    Clear();
  }
}

// Readers check every value they read while the writer appends, rotates
// every few requests and grows nothing; sync and the iterator count run
// beside them. Run under TSan.
TEST_P(ValueLogTest, ConcurrentReadersDuringWritesAndRotation) {
  Options o = opt_;
  // Values are at most 31023 bytes and one write call adds at most 12, so a file gets no more than
  // 32 of them, or 992736 bytes. Rotation is thus driven by the entry count and the mapping does
  // not have to grow.
  o.ValueLogMaxEntries = 20;
  o.VerifyValueChecksum = true;
  Open(o);
  std::mutex mu;
  std::vector<std::pair<valuePointer, int>> published;  // guarded by mu
  std::atomic<bool> writing{true};
  std::atomic<int64_t> reads{0};

  std::thread writer([&] {
    std::mt19937 rng(7);
    int seed = 0;
    for (int round = 0; round < 150; ++round) {
      std::vector<KVs> lists(1 + rng() % 3);
      std::vector<int> seeds;
      for (KVs& kvs : lists) {
        // The bound is drawn again on every pass, so the count is uneven but stays between 1 and
        // 4.
        for (int e = 0; e < 1 + static_cast<int>(rng() % 4); ++e) {
          // At least 1024 bytes, the threshold, so every value goes to the log and no zero pointer
          // is published.
          kvs.push_back({Key(seed), Val(1024 + rng() % 30000, seed)});
          seeds.push_back(seed++);
        }
      }
      // Pointers are published only after the write has returned, so readers do not pick a record
      // that is still being written. Seeds were collected in the same nested order, which lets one
      // running index match them up.
      auto ptrs = WriteRequests(lists);
      std::lock_guard l(mu);
      size_t s = 0;
      for (const auto& p : ptrs) {
        for (const valuePointer& vp : p) published.push_back({vp, seeds[s++]});
      }
    }
    writing = false;
  });
  auto reader = [&](int id) {
    std::mt19937 rng(id);
    while (writing) {
      std::pair<valuePointer, int> pick;
      {
        // The lock covers only the pick. The read runs outside it, so it can really overlap with
        // appends and rotations.
        std::lock_guard l(mu);
        if (published.empty()) continue;
        pick = published[rng() % published.size()];
      }
      StatusOr<vlogValue> v = vlog_->Read(pick.first);
      // A fatal failure leaves only this lambda, so the thread ends and can still be joined.
      ASSERT_TRUE(v.ok()) << v.status();
      // A view into the held value, valid only while v lives; v goes at the end of each pass, so
      // rotation is not held up for long.
      std::string_view got = v->value();
      ASSERT_TRUE(got.starts_with(std::to_string(pick.second) + ":"));
      // After the tag and its colon only the fill letter may occur: for seed 27 the search starts
      // at position 3 and must find nothing but 'b'.
      ASSERT_EQ(got.find_first_not_of(static_cast<char>('a' + pick.second % 26),
                                      std::to_string(pick.second).size() + 1),
                std::string_view::npos);
      reads.fetch_add(1);
    }
  };
  std::thread r1(reader, 1), r2(reader, 2), r3(reader, 3);
  std::thread other([&] {
    while (writing) {
      EXPECT_TRUE(vlog_->sync().ok());
      // With no file marked for deletion, the drop to zero has nothing to remove. The pair only
      // exercises the counter against the running writer.
      vlog_->incrIteratorCount();
      EXPECT_TRUE(vlog_->decrIteratorCount().ok());
      vlog_->sortedFids();
    }
  });
  // The other threads loop until the writer clears the flag, so they finish soon after it.
  writer.join();
  r1.join();
  r2.join();
  r3.join();
  other.join();
  EXPECT_GT(vlog_->sortedFids().size(), 5u) << "rotated many times";
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace fendra
