#include "fendra/y/fingerprint_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fendra::y {
namespace {

// Against a model, through many growths, with fingerprints that share their
// low bits (long probe runs) and fingerprints shared by different keys.
TEST(FingerprintTableTest, MatchesAModelWithCollidingFingerprints) {
  std::mt19937_64 rng(7);
  std::vector<std::string> keys;  // value v names keys[v - 1]
  std::vector<uint64_t> fps;
  fingerprintTable table;
  std::map<std::string, uint32_t> model;
  for (int i = 0; i < 5000; ++i) {
    const std::string key = "k" + std::to_string(rng() % 3000);
    // Few distinct fingerprints, all with the same low 8 bits.
    const uint64_t fp = ((rng() % 64) << 8) | 0x5a;
    if (auto it = model.find(key); it != model.end()) {
      // A key keeps its fingerprint.
      const uint32_t v = it->second;
      uint32_t* found = table.Find(fps[v - 1], [&](uint32_t c) { return keys[c - 1] == key; });
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(*found, v);
      continue;
    }
    ASSERT_EQ(table.Find(fp, [&](uint32_t c) { return keys[c - 1] == key; }), nullptr);
    keys.push_back(key);
    fps.push_back(fp);
    const uint32_t v = static_cast<uint32_t>(keys.size());
    table.Insert(fp, v);
    model[key] = v;
  }
  EXPECT_EQ(table.size(), model.size());
  for (const auto& [key, v] : model) {
    const uint32_t* found = table.Find(fps[v - 1], [&](uint32_t c) { return keys[c - 1] == key; });
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, v);
  }
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.Find(fps[0], [](uint32_t) { return true; }), nullptr);
}

TEST(FingerprintSetTest, InsertAndContainsIncludingZero) {
  fingerprintSet set;
  EXPECT_FALSE(set.contains(0));
  std::set<uint64_t> model;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 10000; ++i) {
    const uint64_t fp = i % 7 == 0 ? uint64_t{0} : rng() % 4000;
    set.insert(fp);
    model.insert(fp);
  }
  EXPECT_EQ(set.size(), model.size());
  for (uint64_t fp = 0; fp < 4100; ++fp) EXPECT_EQ(set.contains(fp), model.count(fp) == 1) << fp;
}

}  // namespace
}  // namespace fendra::y
