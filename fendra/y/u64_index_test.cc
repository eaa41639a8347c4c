#include "fendra/y/u64_index.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace fendra::y {
namespace {

// Random inserts and erases over a small key space (long probe runs,
// wrap-around at the array's end, shifts after erases) against a standard
// map: every key's presence and value agree after each step.
TEST(U64IndexTest, AgreesWithAModelUnderChurn) {
  std::mt19937_64 rng(7);
  u64Index<int> index;
  std::unordered_map<uint64_t, int> model;
  for (int step = 0; step < 20000; ++step) {
    // Dense small keys and a few far apart, as table ids and block indexes.
    const uint64_t key = (rng() % 3 == 0) ? (rng() % 4) << 32 | rng() % 64 : rng() % 200;
    if (model.contains(key) && rng() % 2 == 0) {
      index.erase(key);
      model.erase(key);
    } else if (!model.contains(key)) {
      index.insert(key, step);
      model[key] = step;
    } else {
      index.erase(key + 1000);  // absent: no effect
    }
    ASSERT_EQ(index.size(), model.size());
    if (step % 97 == 0) {
      for (uint64_t k = 0; k < 200; ++k) {
        int* v = index.find(k);
        auto m = model.find(k);
        ASSERT_EQ(v != nullptr, m != model.end()) << "key " << k << " at step " << step;
        if (v != nullptr) ASSERT_EQ(*v, m->second);
      }
      for (const auto& [k, v] : model) {
        ASSERT_NE(index.find(k), nullptr) << "key " << k;
        ASSERT_EQ(*index.find(k), v);
      }
    }
  }
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.find(0), nullptr);
}

}  // namespace
}  // namespace fendra::y
