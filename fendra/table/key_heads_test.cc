#include "fendra/table/key_heads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fendra/y/keys.h"
#include "fendra/y/quote.h"

namespace fendra::table {
namespace {

// Every probe's answer against a plain upper bound over the same keys.
void ExpectSameAsPlainSearch(std::vector<std::string> keys,
                             const std::vector<std::string>& probes) {
  auto less = [](const std::string& a, const std::string& b) { return y::CompareKeys(a, b) < 0; };
  std::sort(keys.begin(), keys.end(), less);
  keyHeads heads;
  auto keyAt = [&](size_t i) { return std::string_view(keys[i]); };
  heads.build(keys.size(), keyAt);
  for (const std::string& p : probes) {
    const size_t want =
        static_cast<size_t>(std::upper_bound(keys.begin(), keys.end(), p, less) - keys.begin());
    EXPECT_EQ(heads.upperBound(p, keyAt), want) << y::Quote(p);
  }
}

std::string V(std::string_view user, uint64_t version) { return y::KeyWithTs(user, version); }

TEST(KeyHeadsTest, AgreesWithAPlainSearch) {
  struct Case {
    const char* name;
    std::vector<std::string> users;
  };
  const Case cases[] = {
      // A long shared prefix, then digits: the words are the digits.
      {"shared prefix",
       {"0000000000123456", "0000000000123457", "0000000000500000", "0000000000999999"}},
      // Keys that end inside the word, and keys that differ only in a
      // trailing zero byte: their words tie and the keys decide.
      {"short and zero-padded", {"a", std::string("a\0", 2), std::string("a\0\0", 3), "ab", "b"}},
      // Keys whose difference lies past the eight bytes of the word.
      {"ties past the word",
       {"user:000000001:x", "user:000000001:y", "user:000000001:z", "user:000000002:a"}},
      // One key, and an empty user key among others.
      {"single", {"only"}},
      {"empty user key", {"", "m", "z"}},
      // Bytes at and above 0x80 order as unsigned.
      {"high bytes", {"\x01", "\x7f", "\x80", "\xff\xff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys, probes;
    for (const std::string& u : c.users) {
      // Several versions of each key, and probes on every side of them.
      for (uint64_t v : {9, 5, 1}) keys.push_back(V(u, v));
      for (uint64_t v : {10, 9, 7, 5, 1, 0}) probes.push_back(V(u, v));
      probes.push_back(V(u + "\x01", 3));
      probes.push_back(V(u + std::string(1, '\0'), 3));
      if (!u.empty()) probes.push_back(V(u.substr(0, u.size() - 1), 3));
    }
    for (const char* p : {"", "0", "00000000009", "zzzz", "\xff\xff\xff", "a\x01", "user:"}) {
      probes.push_back(V(p, 4));
    }
    // Keys too short to carry a version order by their bytes alone.
    probes.push_back("abc");
    ExpectSameAsPlainSearch(keys, probes);
  }
}

TEST(KeyHeadsTest, EmptyRun) {
  keyHeads heads;
  auto none = [](size_t) { return std::string_view(); };
  heads.build(0, none);
  EXPECT_EQ(heads.upperBound(V("k", 1), none), 0u);
}

}  // namespace
}  // namespace fendra::table
