#include "fendra/skl/skl.h"

#include <algorithm>
#include <chrono>

#include "fendra/y/assert.h"
#include "fendra/y/keys.h"

namespace fendra::skl {

namespace {

// Packs the location of an encoded value into the node's value word.
uint64_t encodeValue(uint32_t valOffset, uint32_t valSize) {
  return static_cast<uint64_t>(valSize) << 32 | valOffset;
}
void decodeValue(uint64_t word, uint32_t* valOffset, uint32_t* valSize) {
  *valOffset = static_cast<uint32_t>(word);
  *valSize = static_cast<uint32_t>(word >> 32);
}

uint64_t splitmix64(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A fast, non-cryptographic 32-bit random number; one generator per thread,
// so concurrent writers never contend on it.
uint32_t fastrand() {
  thread_local uint64_t state = [] {
    uint64_t seed =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= reinterpret_cast<uintptr_t>(&seed);
    return splitmix64(&seed);
  }();
  return static_cast<uint32_t>(splitmix64(&state) >> 32);
}

std::atomic_ref<uint32_t> link(node* n, int level) {
  return std::atomic_ref<uint32_t>(n->tower()[level]);
}

}  // namespace

int randomHeight() {
  int h = 1;
  while (h < maxHeight && fastrand() <= heightIncrease) ++h;
  return h;
}

y::Ref<Skiplist> NewSkiplist(int64_t arenaSize) {
  return y::Ref<Skiplist>::Adopt(new Skiplist(arenaSize));
}

Skiplist::Skiplist(int64_t arenaSize) : arena_(arenaSize) {
  head_ = newNode("", y::ValueStruct{}, maxHeight);
}

void Skiplist::IncrRef() {
  // Relaxed: whoever increments already holds a reference, so the list
  // cannot be freed meanwhile.
  ref_.fetch_add(1, std::memory_order_relaxed);
}

void Skiplist::DecrRef() {
  // Acquire-release: every use of the list by other holders happens before
  // the last holder frees it.
  if (ref_.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  if (OnClose) OnClose();
  delete this;
}

node* Skiplist::newNode(std::string_view key, const y::ValueStruct& v, int height) {
  uint32_t nodeOffset = arena_.putNode(height);
  uint32_t keyOffset = arena_.putKey(key);
  uint32_t valOffset = arena_.putVal(v);
  node* n = arena_.getNode(nodeOffset);
  n->keyOffset = keyOffset;
  n->keySize = static_cast<uint16_t>(key.size());
  n->height = static_cast<uint16_t>(height);
  // Not yet shared: published by the release that links the node.
  std::atomic_ref<uint64_t>(n->value).store(encodeValue(valOffset, v.EncodedSize()),
                                            std::memory_order_relaxed);
  for (int i = 0; i < height; ++i) link(n, i).store(0, std::memory_order_relaxed);
  return n;
}

int Skiplist::getHeight() const {
  // Relaxed: the height only says where a search starts; a stale one costs
  // a few steps, and levels not yet linked read as empty.
  return height_.load(std::memory_order_relaxed);
}

uint64_t Skiplist::valueWord(node* n) const {
  // Acquire: pairs with the release in setValue, so the encoding it points
  // to is complete.
  return std::atomic_ref<uint64_t>(n->value).load(std::memory_order_acquire);
}

y::ValueStruct Skiplist::value(node* n) const {
  uint32_t off, size;
  decodeValue(valueWord(n), &off, &size);
  return arena_.getVal(off, size);
}

void Skiplist::setValue(node* n, const y::ValueStruct& v) {
  uint32_t off = arena_.putVal(v);
  // Release: publishes the new encoding before its location.
  std::atomic_ref<uint64_t>(n->value).store(encodeValue(off, v.EncodedSize()),
                                            std::memory_order_release);
}

node* Skiplist::getNext(node* n, int level) const {
  // Acquire: pairs with the release of the linking compare-and-swap, so the
  // next node's fields are complete.
  return arena_.getNode(link(n, level).load(std::memory_order_acquire));
}

std::pair<node*, node*> Skiplist::findSpliceForLevel(std::string_view k, node* before, int level,
                                                     node* knownAfter) const {
  for (;;) {
    node* next = getNext(before, level);
    if (next == nullptr) return {before, nullptr};
    if (next == knownAfter) return {before, next};
    int cmp = y::CompareKeys(k, key(next));
    if (cmp == 0) return {next, next};
    if (cmp < 0) return {before, next};
    before = next;
  }
}

std::pair<node*, bool> Skiplist::findNear(std::string_view k, bool less, bool allowEqual) const {
  node* x = head_;
  int level = getHeight() - 1;
  // After a descent the first successor is often the node just compared
  // on the level above; its comparison is reused.
  node* lastNode = nullptr;
  int lastCmp = 0;
  for (;;) {
    node* next = getNext(x, level);
    if (next == nullptr) {
      if (level > 0) {
        --level;
        continue;
      }
      if (!less) return {nullptr, false};
      if (x == head_) return {nullptr, false};
      return {x, false};
    }
    int cmp = next == lastNode ? lastCmp : y::CompareKeys(k, key(next));
    lastNode = next;
    lastCmp = cmp;
    if (cmp > 0) {
      x = next;
      continue;
    }
    if (cmp == 0) {
      if (allowEqual) return {next, true};
      if (!less) return {getNext(next, 0), false};
      if (level > 0) {
        --level;
        continue;
      }
      if (x == head_) return {nullptr, false};
      return {x, false};
    }
    // k < next's key.
    if (level > 0) {
      --level;
      continue;
    }
    if (!less) return {next, false};
    if (x == head_) return {nullptr, false};
    return {x, false};
  }
}

node* Skiplist::findLast() const {
  node* n = head_;
  int level = getHeight() - 1;
  for (;;) {
    node* next = getNext(n, level);
    if (next != nullptr) {
      n = next;
      continue;
    }
    if (level == 0) return n == head_ ? nullptr : n;
    --level;
  }
}

void Skiplist::searchGroup(std::span<const entry> group, splice* s, node** same) const {
  AssertTrue(group.size() <= kSearchGroup);
  // The searches of findSpliceForLevel, one step of each in turn: the next
  // node of every search is fetched ahead, then each compares with its
  // own, so the cache misses of the group overlap.
  const int listHeight = getHeight();
  int level[kSearchGroup];
  node* before[kSearchGroup];
  node* after[kSearchGroup];  // known to sort after the key: ends a level's walk
  node* ahead[kSearchGroup];
  size_t active = group.size();
  for (size_t j = 0; j < group.size(); ++j) {
    s[j] = splice{};
    s[j].prev[listHeight] = head_;
    s[j].next[listHeight] = nullptr;
    level[j] = listHeight - 1;
    before[j] = head_;
    after[j] = nullptr;
    same[j] = nullptr;
  }
  while (active > 0) {
    for (size_t j = 0; j < group.size(); ++j) {
      if (level[j] < 0) continue;
      ahead[j] = getNext(before[j], level[j]);
      if (ahead[j] != nullptr && ahead[j] != after[j]) {
        // The node and the line after it: a node of up to six levels and
        // its key, which follows it in the arena.
        __builtin_prefetch(ahead[j]);
        __builtin_prefetch(reinterpret_cast<const char*>(ahead[j]) + 64);
      }
    }
    for (size_t j = 0; j < group.size(); ++j) {
      if (level[j] < 0) continue;
      node* next = ahead[j];
      const int cmp =
          next == nullptr || next == after[j] ? -1 : y::CompareKeys(group[j].key, key(next));
      if (cmp > 0) {
        before[j] = next;
        continue;
      }
      if (cmp == 0) {
        same[j] = next;
        level[j] = -1;
        --active;
        continue;
      }
      s[j].prev[level[j]] = before[j];
      s[j].next[level[j]] = next;
      after[j] = next;
      if (--level[j] < 0) --active;
    }
  }
}

void Skiplist::Put(std::string_view k, const y::ValueStruct& v) {
  const entry e{k, &v};
  PutMany({&e, 1});
}

void Skiplist::PutMany(std::span<const entry> entries) {
  for (const entry& e : entries) {
    AssertTruef(e.key.size() <= maxKeySize, "Key of {} bytes does not fit a skiplist node",
                e.key.size());
  }
  splice s[kSearchGroup];
  node* same[kSearchGroup];
  for (size_t at = 0; at < entries.size(); at += kSearchGroup) {
    const std::span<const entry> group =
        entries.subspan(at, std::min(kSearchGroup, entries.size() - at));
    searchGroup(group, s, same);
    // In order, so that of equal keys the last value stays. A splice that
    // an earlier entry of the group has since cut is mended by insert's
    // compare-and-swap, as for another writer's node.
    for (size_t j = 0; j < group.size(); ++j) {
      node* found = same[j];
      if (found == nullptr && j > 0) {
        // An earlier entry of the group may have linked this very key. It
        // is found on level 0 before a node is claimed: the arena has room
        // for one node per key of a batch, not one per entry.
        std::tie(s[j].prev[0], s[j].next[0]) = findSpliceForLevel(group[j].key, s[j].prev[0], 0);
        if (s[j].prev[0] == s[j].next[0]) found = s[j].prev[0];
      }
      if (found != nullptr) {
        setValue(found, *group[j].value);
      } else {
        insert(group[j].key, *group[j].value, &s[j]);
      }
    }
  }
}

void Skiplist::insert(std::string_view k, const y::ValueStruct& v, splice* s) {
  node** prev = s->prev;
  node** next = s->next;
  int height = randomHeight();
  node* x = newNode(k, v, height);
  uint32_t xOffset = arena_.getNodeOffset(x);

  int listHeight = getHeight();
  while (height > listHeight) {
    // Relaxed: the height publishes nothing (see getHeight).
    if (height_.compare_exchange_weak(listHeight, height, std::memory_order_relaxed)) break;
  }

  for (int i = 0; i < height; ++i) {
    for (;;) {
      if (prev[i] == nullptr) {
        // Levels above the height seen at the start have no splice yet.
        AssertTrue(i > 1);
        std::tie(prev[i], next[i]) = findSpliceForLevel(k, head_, i);
        AssertTrue(prev[i] != next[i]);
      }
      uint32_t nextOffset = arena_.getNodeOffset(next[i]);
      // Relaxed: x is not reachable on this level yet; the release below
      // publishes this store together with the node.
      link(x, i).store(nextOffset, std::memory_order_relaxed);
      // Release on success publishes x; acquire on failure because the
      // splice is recomputed from what another writer linked.
      if (link(prev[i], i)
              .compare_exchange_strong(nextOffset, xOffset, std::memory_order_release,
                                       std::memory_order_acquire)) {
        break;
      }
      std::tie(prev[i], next[i]) = findSpliceForLevel(k, prev[i], i);
      if (prev[i] == next[i]) {
        AssertTruef(i == 0, "Equality can happen only on base level: {}", i);
        setValue(prev[i], v);
        return;
      }
    }
  }
}

y::ValueStruct Skiplist::Get(std::string_view k) const {
  auto [n, _] = findNear(k, false, true);
  if (n == nullptr) return {};
  std::string_view nextKey = key(n);
  if (!y::SameKey(k, nextKey)) return {};
  y::ValueStruct v = value(n);
  v.Version = y::ParseTs(nextKey);
  return v;
}

bool Skiplist::Empty() const { return findLast() == nullptr; }

bool Skiplist::hasRoom(size_t keySize, size_t valSize) const {
  uint64_t worst = uint64_t{MaxNodeSize} + nodeAlign + keySize + valSize;
  return arena_.size() + worst <= arena_.capacity();
}

Iterator Skiplist::NewIterator() { return Iterator(y::Ref<Skiplist>::Share(this)); }

UniIterator Skiplist::NewUniIterator(bool reversed) { return UniIterator(NewIterator(), reversed); }

Iterator& Iterator::operator=(Iterator&& other) noexcept {
  if (this != &other) {
    Close().IgnoreError();
    list_ = std::move(other.list_);
    n_ = std::exchange(other.n_, nullptr);
  }
  return *this;
}

std::string_view Iterator::Key() const { return list_->key(n_); }

y::ValueStruct Iterator::Value() const { return list_->value(n_); }

uint64_t Iterator::ValueUint64() const { return list_->valueWord(n_); }

void Iterator::Next() {
  AssertTrue(Valid());
  n_ = list_->getNext(n_, 0);
}

void Iterator::Prev() {
  AssertTrue(Valid());
  n_ = list_->findNear(Key(), true, false).first;
}

void Iterator::Seek(std::string_view target) { n_ = list_->findNear(target, false, true).first; }

void Iterator::SeekForPrev(std::string_view target) {
  n_ = list_->findNear(target, true, true).first;
}

void Iterator::SeekToFirst() { n_ = list_->getNext(list_->head_, 0); }

void Iterator::SeekToLast() { n_ = list_->findLast(); }

Status Iterator::Close() {
  n_ = nullptr;
  list_.reset();
  return OkStatus();
}

}  // namespace fendra::skl
