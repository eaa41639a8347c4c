// The fendra command as a user runs it: the built binary on databases the
// engine wrote (several levels after compaction, value-log values, plain
// and encrypted), then on damaged copies of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "fendra/db_impl.h"
#include "fendra/testing/db_fixture.h"
#include "fendra/testing/run_program.h"
#include "fendra/testing/temp_dir.h"
#include "fendra/txn.h"
#include "tools/fendra/common.h"
#include "tools/fendra/json.h"

namespace fendra::tool {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

using runResult = testutil::programResult;

// Runs the fendra binary with args (no shell between).
runResult RunFendra(const std::vector<std::string>& args) {
  return testutil::RunProgram(FENDRA_BINARY, args);
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  for (size_t at = 0; at < s.size();) {
    const size_t end = s.find('\n', at);
    out.push_back(s.substr(at, end - at));
    at = end == std::string::npos ? s.size() : end + 1;
  }
  return out;
}

// A strict reader of one JSON text: whether it parses whole.
class jsonChecker {
 public:
  static bool Valid(std::string_view s) {
    jsonChecker c(s);
    return c.value() && (c.skip(), c.at_ == s.size());
  }

 private:
  explicit jsonChecker(std::string_view s) : s_(s) {}
  void skip() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
  }
  bool eat(char c) {
    skip();
    if (at_ < s_.size() && s_[at_] == c) return ++at_, true;
    return false;
  }
  bool string() {
    if (!eat('"')) return false;
    while (at_ < s_.size() && s_[at_] != '"') {
      if (static_cast<unsigned char>(s_[at_]) < 0x20) return false;
      at_ += s_[at_] == '\\' ? 2 : 1;
    }
    return eat('"');
  }
  bool value() {
    skip();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      if (eat(close)) return true;
      do {
        if (c == '{' && !(string() && eat(':'))) return false;
        if (!value()) return false;
      } while (eat(','));
      return eat(close);
    }
    if (c == '"') return string();
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(at_, word.size()) == word) return at_ += word.size(), true;
    }
    const size_t start = at_;
    while (at_ < s_.size() && std::strchr("-+.eE0123456789", s_[at_]) != nullptr) ++at_;
    return at_ > start;
  }

  std::string_view s_;
  size_t at_ = 0;
};

constexpr std::string_view kMasterKey = "0123456789abcdef0123456789abcdef";

// A database the engine wrote, made once per variant and copied for each
// test that needs to damage it.
struct fixtureDB {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<TempDir> keyDir;          // holds the master key file
  std::map<std::string, std::string> live;  // key -> value, as Get answers
  int levels = 0;                           // levels holding tables
  int collections = 0;                      // value-log files collection removed

  std::vector<std::string> KeyArgs() const {
    if (!keyDir) return {};
    return {"--master-key-file", keyDir->Path("master.key")};
  }
};

Options TinyOpts(const std::string& dir, bool encrypted) {
  Options o = testutil::WithSmallLevels(DefaultOptions(dir).WithLogger(nullptr));
  if (encrypted) o = o.WithEncryptionKey(std::string(kMasterKey)).WithIndexCacheSize(1 << 20);
  return o;
}

// Writes 6000 keys, then overwrites every third and every fifth and deletes
// every eleventh, with every fiftieth value large enough for the value log,
// and a key and a value that are not UTF-8; waits for the compactions.
void WriteFixture(fixtureDB& f, bool encrypted) {
  f.dir = std::make_unique<TempDir>(/*create=*/false);
  if (encrypted) {
    f.keyDir = std::make_unique<TempDir>();
    f.keyDir->WriteFile("master.key", std::string(kMasterKey) + "\n");
  }
  auto db = DB::Open(TinyOpts(f.dir->Dir(), encrypted));
  ASSERT_TRUE(db.ok()) << db.status();
  constexpr int kKeys = 6000;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kKeys; i += 100) {
      Status s = (*db)->Update([&](Txn* txn) {
        for (int k = i; k < i + 100; ++k) {
          const std::string key = fmt::format("key{:05}", k);
          if (round == 1 && k % 3 != 0) continue;
          if (round == 2 && k % 11 == 0) {
            RETURN_IF_ERROR(txn->Delete(key));
            f.live.erase(key);
            continue;
          }
          if (round == 2 && k % 5 != 0) continue;
          // Letters at random, so that compression leaves the tables large.
          std::string value = fmt::format("r{}-{}-", round, k);
          std::mt19937 rng(static_cast<uint32_t>(round * kKeys + k));
          while (value.size() < (k % 50 == 0 ? 3000u : 300u)) value += 'a' + rng() % 26;
          f.live[key] = value;
          RETURN_IF_ERROR(txn->Set(key, value));
        }
        return OkStatus();
      });
      ASSERT_TRUE(s.ok()) << s;
    }
  }
  const std::string oddKey = "odd\xff\xfe";
  const std::string oddValue = "\x80\x81 not text";
  ASSERT_TRUE((*db)->Update([&](Txn* txn) { return txn->Set(oddKey, oddValue); }).ok());
  f.live[oddKey] = oddValue;
  ASSERT_TRUE((*db)->Close().ok());
  // Reopened, every write is in a table: the compactors run until no level
  // wants one any more (they run every 50 ms; this only waits for them).
  db = DB::Open(TinyOpts(f.dir->Dir(), encrypted));
  ASSERT_TRUE(db.ok()) << db.status();
  testutil::WaitForCompactions(**db);
  // Value-log collection moves the live values out of the most discarded
  // file and removes it; the tables keep older copies pointing into it
  // until compaction drops them.
  for (Status s; s.ok();) {
    s = (*db)->RunValueLogGC(0.1);
    if (s.ok()) ++f.collections;
    ASSERT_TRUE(s.ok() || Is(s, ErrNoRewrite)) << s;
  }
  ASSERT_TRUE((*db)->Close().ok());
  {
    auto again = DB::Open(TinyOpts(f.dir->Dir(), encrypted).WithReadOnly(true));
    ASSERT_TRUE(again.ok()) << again.status();
    for (const LevelInfo& l : (*again)->Levels()) f.levels += l.NumTables > 0;
    ASSERT_TRUE((*again)->Close().ok());
  }
  // Versions that no compaction merged yet: three of "multi", and "gone"
  // set and then deleted, flushed at the close into a level-0 table.
  auto last = DB::Open(TinyOpts(f.dir->Dir(), encrypted).WithCompactL0OnClose(false));
  ASSERT_TRUE(last.ok()) << last.status();
  for (const char* v : {"m1", "m2", "m3"}) {
    ASSERT_TRUE((*last)->Update([&](Txn* txn) { return txn->Set("multi", v); }).ok());
  }
  f.live["multi"] = "m3";
  ASSERT_TRUE((*last)->Update([](Txn* txn) { return txn->Set("gone", "g1"); }).ok());
  ASSERT_TRUE((*last)->Update([](Txn* txn) { return txn->Delete("gone"); }).ok());
  ASSERT_TRUE((*last)->Close().ok());
}

class FendraToolTest : public testing::TestWithParam<bool> {
 protected:
  // Each variant is written once per process, by its first test (CTest runs
  // each test in a process of its own: only the variant it needs).
  void SetUp() override {
    std::unique_ptr<fixtureDB>& f = dbs_[GetParam()];
    if (f != nullptr) return;
    f = std::make_unique<fixtureDB>();
    WriteFixture(*f, GetParam());
    if (HasFatalFailure()) dbs_.erase(GetParam());  // the next test tries again
  }
  static void TearDownTestSuite() { dbs_.clear(); }

  const fixtureDB& DB() const { return *dbs_.at(GetParam()); }
  std::string Dir() const { return DB().dir->Dir(); }

  // The command with the fixture's key file appended (but for manifest,
  // which reads no encrypted file).
  runResult Fendra(std::vector<std::string> args) {
    if (args[0] != "manifest") {
      for (const std::string& a : DB().KeyArgs()) args.push_back(a);
    }
    return RunFendra(args);
  }
  // copy_ becomes a copy of the fixture's directory, to damage.
  void Copy() {
    copy_.Clear();
    fs::copy(DB().dir->dir(), copy_.dir(), fs::copy_options::recursive);
  }

  TempDir scratch_;
  TempDir copy_;
  static inline std::map<bool, std::unique_ptr<fixtureDB>> dbs_;
};

INSTANTIATE_TEST_SUITE_P(Plain, FendraToolTest, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Encrypted, FendraToolTest, testing::Values(true));

// The expected start of a dump line, up to its version.
std::string DumpPrefix(const std::string& key, const std::string* value) {
  jsonWriter w;
  w.BeginObject();
  w.BytesField("key", key);
  if (value != nullptr) w.BytesField("value", *value);
  std::string s = w.str();
  return s + ",\"version\":";
}

TEST_P(FendraToolTest, DumpRoundTripsEveryLivePairInKeyOrder) {
  ASSERT_GE(DB().collections, 1) << "the fixture should have a collected value-log file";
  ASSERT_GE(DB().levels, 2) << "the fixture should hold several levels\n"
                            << Fendra({"info", Dir()}).out;
  runResult r = Fendra({"dump", Dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), DB().live.size());
  size_t i = 0;
  for (const auto& [key, value] : DB().live) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(lines[i].starts_with(DumpPrefix(key, &value))) << lines[i].substr(0, 200);
    EXPECT_TRUE(jsonChecker::Valid(lines[i]));
    ++i;
  }
  // The pair that is not text comes back in base64 under its own names.
  EXPECT_NE(r.out.find("{\"key_base64\":\"b2Rk//4=\",\"value_base64\":\"gIEgbm90IHRleHQ=\","),
            std::string::npos);
}

TEST_P(FendraToolTest, DumpOptions) {
  const auto& live = DB().live;
  size_t withPrefix = 0;
  for (const auto& [k, v] : live) withPrefix += k.starts_with("key001");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t minLines, maxLines;
    std::string wantFirst;  // a prefix of the first line
  };
  const Case cases[] = {
      {"prefix",
       {"--prefix", "key001"},
       withPrefix,
       withPrefix,
       DumpPrefix("key00100", &live.at("key00100"))},
      {"keys only",
       {"--keys-only", "--prefix", "key001"},
       withPrefix,
       withPrefix,
       DumpPrefix("key00100", nullptr)},
      {"all versions",
       {"--all-versions", "--prefix", "multi"},
       3,
       3,
       DumpPrefix("multi", &live.at("multi"))},
      {"since a version after the last", {"--since-ts", "1000000"}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"dump", Dir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    runResult r = Fendra(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    EXPECT_GE(lines.size(), c.minLines) << r.out;
    EXPECT_LE(lines.size(), c.maxLines);
    if (!lines.empty()) {
      EXPECT_TRUE(lines[0].starts_with(c.wantFirst)) << lines[0].substr(0, 200);
    }
  }
  // Older versions whose value-log file collection removed (how many the
  // compactions left depends on their timing): no value, and no error
  // either; the newest version of every key still reads.
  runResult all = Fendra({"dump", Dir(), "--all-versions"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err, "");
  std::string lastKey;
  for (const std::string& l : Lines(all.out)) {
    const std::string key = l.substr(0, l.find(','));
    if (l.find("\"value_collected\":true") != std::string::npos) {
      EXPECT_EQ(key, lastKey) << "only older versions: " << l.substr(0, 100);
    }
    lastKey = key;
  }

  // A deleted key's versions, newest first: the tombstone, then the value.
  runResult gone = Fendra({"dump", Dir(), "--all-versions", "--prefix", "gone"});
  ASSERT_EQ(gone.status, 0) << gone.err;
  std::vector<std::string> lines = Lines(gone.out);
  ASSERT_EQ(lines.size(), 2u) << gone.out;
  EXPECT_TRUE(lines[0].starts_with(DumpPrefix("gone", nullptr))) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(",\"deleted\":true}")) << lines[0];
  const std::string g1 = "g1";
  EXPECT_TRUE(lines[1].starts_with(DumpPrefix("gone", &g1))) << lines[1];
  EXPECT_EQ(Fendra({"dump", Dir(), "--prefix", "gone"}).out, "") << "not a live key";
}

TEST_P(FendraToolTest, GetMatchesTheEngine) {
  runResult r = Fendra({"get", Dir(), "key00001", "key00007"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "key00001 " + DB().live.at("key00001") + "\nkey00007 " +
                       DB().live.at("key00007") + "\n");

  runResult missing = Fendra({"get", Dir(), "key00011", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "key00011: Key not found\nnope: Key not found\n");

  // Every version, newest first.
  runResult all = Fendra({"get", Dir(), "--all-versions", "multi", "gone"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(std::regex_match(all.out, std::regex("multi @([0-9]+) m3\nmulti @[0-9]+ m2\n"
                                                   "multi @[0-9]+ m1\ngone @[0-9]+ \\(deleted\\)\n"
                                                   "gone @[0-9]+ g1\n")))
      << all.out;
}

TEST_P(FendraToolTest, CheckIsClean) {
  runResult r = Fendra({"check", Dir()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Older copies of values collection moved point into a removed file:
  // counted, not problems.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(": no problems( \\(.*\\))?\n$"))) << r.out;
  EXPECT_EQ(r.err, "") << "no progress line when standard error is not a terminal";
}

// On a terminal, check keeps a progress line on standard error (files and
// bytes done, rate, time left) and clears it before it ends.
TEST_P(FendraToolTest, CheckShowsProgressOnATerminal) {
  std::vector<std::string> args{"check", Dir()};
  for (const std::string& a : DB().KeyArgs()) args.push_back(a);
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(FENDRA_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(FENDRA_BINARY, argv.data());
    ::_exit(127);
  }
  std::string seen;
  char buf[4096];
  // The terminal reads end with EIO once the command has exited.
  for (ssize_t n; (n = ::read(terminal, buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_TRUE(std::regex_search(
      seen, std::regex("\x1b\\[Kchecking: [0-9]+/[0-9]+ files, [0-9.]+/[0-9.]+ MiB, [0-9.]+ MiB/s, "
                       "([0-9]+ s|\\?) left")))
      << seen;
  EXPECT_NE(seen.find("\r\033[K"), std::string::npos) << "the line is cleared";
  EXPECT_NE(seen.find("no problems"), std::string::npos) << seen;
}

TEST_P(FendraToolTest, InfoJSONParsesAndMatchesTheText) {
  runResult j = Fendra({"info", Dir(), "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_TRUE(jsonChecker::Valid(j.out)) << j.out;
  EXPECT_TRUE(std::regex_search(j.out, std::regex("\"value_logs\":\\[\\{\"fid\":[0-9]+,")))
      << j.out;
  EXPECT_EQ(j.out.find("\"error\""), std::string::npos) << j.out;
  runResult t = Fendra({"info", Dir()});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(std::regex_search(t.out, std::regex("\nlevel [1-6] \\(base\\): [1-9][0-9]* tables")))
      << t.out;
  EXPECT_EQ(t.out.find("data keys: 0") == std::string::npos, GetParam()) << t.out;
}

TEST_P(FendraToolTest, ManifestAndTable) {
  runResult m = Fendra({"manifest", Dir()});
  ASSERT_EQ(m.status, 0) << m.err;
  std::vector<std::string> lines = Lines(m.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(std::regex_search(m.out, std::regex("(^|\n)@[0-9]+: create [0-9]+ level 0 "
                                                  "compression snappy key [0-9]+(; |\n)")))
      << m.out;
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex("[0-9]+ change sets, .*"))) << lines.back();

  const std::vector<std::string> tables = DB().dir->Files(".sst");
  ASSERT_FALSE(tables.empty());
  runResult t = Fendra({"table", DB().dir->Path(tables[0]), "--entries"});
  ASSERT_EQ(t.status, 0) << t.err;
  std::smatch entries;
  ASSERT_TRUE(std::regex_search(t.out, entries, std::regex("\nentries ([0-9]+)\n"))) << t.out;
  size_t entryLines = 0;
  for (const std::string& l : Lines(t.out)) {
    entryLines += std::regex_search(l, std::regex("^\".*\" @[0-9]+ meta="));
  }
  EXPECT_EQ(std::to_string(entryLines), entries[1].str());
  EXPECT_NE(t.out.find("level "), std::string::npos);
  EXPECT_NE(t.out.find(GetParam() ? "\ndata_key 1\n" : "\ndata_key 0\n"), std::string::npos);
}

// A table file the manifest does not name (what an interrupted flush
// leaves): check notes it without counting it a problem, and table reads
// it with the compression its first block verifies under (unencrypted
// only: the key id of an encrypted one is in the manifest alone).
TEST_P(FendraToolTest, ATableTheManifestDoesNotName) {
  Copy();
  const std::string table = copy_.Files(".sst").at(0);
  fs::copy_file(copy_.Path(table), copy_.Path("009999.sst"));
  runResult check = Fendra({"check", copy_.Dir()});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_TRUE(std::regex_search(check.out, std::regex("(^|\n)009999\\.sst: note: not named by "
                                                      "MANIFEST")))
      << check.out;

  runResult named = Fendra({"table", copy_.Path(table)});
  runResult unnamed = Fendra({"table", copy_.Path("009999.sst")});
  if (GetParam()) {
    EXPECT_EQ(unnamed.status, 1) << unnamed.out;
    return;
  }
  ASSERT_EQ(unnamed.status, 0) << unnamed.err;
  EXPECT_NE(unnamed.out.find("\nnot named by MANIFEST\n"), std::string::npos) << unnamed.out;
  // Everything past the name, id and origin is the same table's.
  auto body = [](const std::string& out) { return out.substr(out.find("\nsize ")); };
  EXPECT_EQ(body(unnamed.out), body(named.out));

  // A MANIFEST that cannot be read leaves the table readable on its own.
  fs::remove(copy_.Path("MANIFEST"));
  runResult orphan = Fendra({"table", copy_.Path(table)});
  ASSERT_EQ(orphan.status, 0) << orphan.err;
  EXPECT_NE(orphan.out.find("\nMANIFEST unreadable ("), std::string::npos) << orphan.out;
  EXPECT_EQ(body(orphan.out), body(named.out));
}

// Every command on the directory, and not a byte of it changed.
TEST_P(FendraToolTest, NeverChangesTheDirectory) {
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const std::string& f : DB().dir->Files()) files[f] = DB().dir->Contents(f);
    return files;
  };
  const auto before = snapshot();
  const std::string table = DB().dir->Path(DB().dir->Files(".sst").at(0));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"info", Dir()},
                                             {"info", Dir(), "--json"},
                                             {"check", Dir()},
                                             {"dump", Dir(), "--all-versions"},
                                             {"get", Dir(), "key00001"},
                                             {"manifest", Dir()},
                                             {"table", table, "--entries"}}) {
    SCOPED_TRACE(args[0]);
    runResult r = Fendra(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(snapshot(), before);
}

// Damage of each kind is named by file and offset, and check exits 1.
TEST_P(FendraToolTest, CheckNamesEachDamageByFileAndOffset) {
  struct Case {
    const char* name;
    // Damages the copy in dir; returns the pattern of the line to find.
    std::function<std::string(TempDir& d)> damage;
  };
  auto firstSst = [](TempDir& d) { return d.Files(".sst").at(0); };
  const Case cases[] = {
      {"a flipped block byte",
       [&](TempDir& d) {
         const std::string t = firstSst(d);
         d.CorruptByte(t, 100, 0xff);
         return t + ":0: block 0: ";
       }},
      {"a torn manifest",
       [](TempDir& d) {
         const uint64_t size = d.FileSize("MANIFEST");
         d.Append("MANIFEST", std::string("\x00\x00\x01\x00\xaa", 5));
         return "MANIFEST:" + std::to_string(size) + ": torn tail: 5 bytes";
       }},
      {"a missing table",
       [&](TempDir& d) {
         const std::string t = firstSst(d);
         fs::remove(d.Path(t));
         return "MANIFEST:[0-9]+: table [0-9]+ is missing \\(" + t + "\\)";
       }},
      {"a value pointer past the end of its file",
       [](TempDir& d) {
         for (const std::string& v : d.Files(".vlog")) d.Truncate(v, 4096);
         return std::string(
             "[0-9]+\\.sst:[0-9]+: \"key[0-9]+\" @[0-9]+: value pointer "
             "[0-9]+\\.vlog:[0-9]+\\+[0-9]+: past the end of the file's records at [0-9]+\n");
       }},
      {"value-log files holding newest values removed",
       [](TempDir& d) {
         // Every file compaction counted garbage in has a DISCARD slot,
         // as those collection removed do: the slot alone excuses
         // nothing.
         const std::vector<std::string> vlogs = d.Files(".vlog");
         for (size_t i = 0; i + 1 < vlogs.size(); ++i) fs::remove(d.Path(vlogs[i]));
         return std::string(
             "[0-9]+\\.(sst|mem):[0-9]+: \"key[0-9]+\" @[0-9]+: value pointer "
             "[0-9]+\\.vlog:[0-9]+\\+"
             "[0-9]+: no such value-log file \\(the key's newest copy\\)\n");
       }},
      {"a torn value-log tail",
       [](TempDir& d) {
         const std::string v = d.Files(".vlog").back();
         const uint64_t size = d.FileSize(v);
         d.Append(v, std::string(30, '\x17'));
         return v + ":" + std::to_string(size) + ": torn tail: 30 bytes";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Copy();
    const std::string pattern = c.damage(copy_);
    runResult r = Fendra({"check", copy_.Dir()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)" + pattern))) << pattern << "\n"
                                                                          << r.out;
    EXPECT_FALSE(r.out.ends_with("no problems\n")) << r.out;
  }
}

// A directory a killed process left (memtable logs not yet flushed): a
// read-only open refuses it and says what to do; check reads it as it is.
TEST_P(FendraToolTest, ADirectoryNotClosedInOrder) {
  Copy();
  {
    auto db = DB::Open(TinyOpts(copy_.Dir(), GetParam()));
    ASSERT_TRUE(db.ok()) << db.status();
    ASSERT_TRUE((*db)->Update([](Txn* txn) { return txn->Set("fresh", "unflushed"); }).ok());
    ASSERT_TRUE((*db)->Sync().ok());
    // What a kill leaves: the files as they are now, the process gone.
    scratch_.Clear();
    fs::copy(copy_.dir(), scratch_.Path("killed"), fs::copy_options::recursive);
    ASSERT_TRUE((*db)->Close().ok());
  }
  const std::string killed = scratch_.Path("killed");
  runResult dump = Fendra({"dump", killed});
  EXPECT_EQ(dump.status, 2);
  EXPECT_NE(dump.err.find("Start the daemon on it once and stop it"), std::string::npos)
      << dump.err;
  runResult check = Fendra({"check", killed});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  runResult info = Fendra({"info", killed});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(std::regex_search(info.out, std::regex("memtable logs: [1-9]"))) << info.out;
}

// Bad command lines: usage on standard error, exit status 2.
TEST_P(FendraToolTest, BadArgumentsGiveUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"info"},
      {"check", Dir(), "extra"},
      {"dump", Dir(), "--nope"},
      {"dump", Dir(), "--since-ts", "soon"},
      {"dump", Dir(), "--prefix"},
      {"get", Dir()},
      {"table"},
      {"manifest", Dir(), "--json"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + (args.size() > 2 ? " " + args.back() : ""));
    runResult r = RunFendra(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("usage: fendra"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Nothing to read, or no key for an encrypted directory: a message, no usage.
  runResult none = RunFendra({"info", scratch_.Path("nothing-here")});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("is not a directory"), std::string::npos) << none.err;
  if (GetParam()) {
    runResult noKey = RunFendra({"check", Dir()});
    EXPECT_EQ(noKey.status, 2);
    EXPECT_NE(noKey.err.find("--master-key-file"), std::string::npos) << noKey.err;
  }
}

}  // namespace
}  // namespace fendra::tool
