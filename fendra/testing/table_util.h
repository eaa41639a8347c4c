// Helpers shared by the tests of tables: entries, options, and building
// and holding small tables.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fendra/table/builder.h"
#include "fendra/table/table.h"
#include "fendra/table/table_options.h"
#include "fendra/y/keys.h"
#include "fendra/y/value_struct.h"

namespace fendra::table::testutil {

// One entry as a test writes it: a versioned key and the value's fields.
struct KV {
  std::string key;  // versioned
  std::string value;
  uint8_t meta = 0;
  uint8_t userMeta = 0;
  uint64_t expiresAt = 0;

  y::ValueStruct vs() const {
    y::ValueStruct v;
    v.Meta = meta;
    v.UserMeta = userMeta;
    v.ExpiresAt = expiresAt;
    v.Value = value;
    return v;
  }
};

inline std::string K(std::string_view user, uint64_t version) {
  return y::KeyWithTs(user, version);
}

// n entries in key order: user keys "key000000".., two versions each, with
// values of varying length (some long enough to span blocks).
inline std::vector<KV> SortedEntries(int n) {
  std::vector<KV> out;
  for (int i = 0; out.size() < static_cast<size_t>(n); ++i) {
    std::string user = "key" + std::string(6 - std::to_string(i).size(), '0') + std::to_string(i);
    for (uint64_t v : {uint64_t{9}, uint64_t{4}}) {
      if (out.size() == static_cast<size_t>(n)) break;
      KV kv;
      kv.key = K(user, v);
      kv.value = std::string(static_cast<size_t>(i % 37) * 3, static_cast<char>('a' + i % 26)) +
                 std::to_string(v);
      kv.userMeta = static_cast<uint8_t>(i);
      kv.expiresAt = i % 5 == 0 ? 1000 + static_cast<uint64_t>(i) : 0;
      out.push_back(std::move(kv));
    }
  }
  return out;
}

inline std::shared_ptr<const fendrapb4::DataKey> TestDataKey(uint64_t id, size_t len = 32) {
  auto dk = std::make_shared<fendrapb4::DataKey>();
  dk->set_key_id(id);
  std::string key(len, '\0');
  for (size_t i = 0; i < len; ++i) key[i] = static_cast<char>(id * 31 + i * 7);
  dk->set_data(key);
  return dk;
}

inline Options TestOptions(
    options::CompressionType c = options::CompressionType::None, bool encrypted = false,
    options::ChecksumVerificationMode m = options::ChecksumVerificationMode::NoVerification,
    int blockSize = 1024) {
  Options o;
  o.BlockSize = blockSize;
  o.BloomFalsePositive = 0.01;
  o.TableSize = 2 << 20;
  o.Compression = c;
  o.ChkMode = m;
  o.ZSTDCompressionLevel = 3;
  o.BlockCache = NewBlockCache(16 << 20);
  if (encrypted) {
    o.DataKey = TestDataKey(1);
    o.IndexCache = NewIndexCache(16 << 20);
  }
  return o;
}

inline std::unique_ptr<Builder> Fill(const Options& opts, const std::vector<KV>& entries) {
  auto b = NewTableBuilder(opts);
  for (const KV& kv : entries) b->Add(kv.key, kv.vs(), 0);
  return b;
}

inline std::string BuildImage(const Options& opts, const std::vector<KV>& entries) {
  auto b = Fill(opts, entries);
  std::string image = b->Finish();
  b->Close();
  return image;
}

// Holds one table handle; releases it (checking the result) at scope end.
class TableHolder {
 public:
  TableHolder() = default;
  explicit TableHolder(TableRef t) : t_(std::move(t)) {}
  TableHolder(TableHolder&&) noexcept = default;
  TableHolder& operator=(TableHolder&& o) noexcept {
    reset();
    t_ = std::move(o.t_);
    return *this;
  }
  ~TableHolder() { reset(); }
  void reset() {
    if (t_) {
      EXPECT_TRUE(t_.release().ok());
    }
  }
  const TableRef& ref() const { return t_; }
  Table* get() const { return t_.get(); }
  Table* operator->() const { return t_.get(); }

 private:
  TableRef t_;
};

}  // namespace fendra::table::testutil
