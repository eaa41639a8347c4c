// Ref<T>: the one handle for objects that count their own references
// (tables, memtables, skiplists, write requests, blocks).
//
// T provides IncrRef() and DecrRef(); DecrRef of the last reference frees
// the object (and may delete its file). A Ref holds exactly one reference
// while it is non-null and drops it when it is destroyed, reset or assigned
// over. Copying takes another reference; moving hands the one held over.
//
// Where dropping a reference can fail (a table's last release deletes its
// file), DecrRef returns a Status: release() returns it, so that callers
// that report such failures (a level dropping tables, an iterator's Close)
// do so; the destructor and reset() ignore it, for the holders that never
// delete a file (readers, whose reference is never the last one while a
// level still holds the table) or that report nothing by design.
//
// Two ways in: Adopt takes over a reference the caller already holds (a
// factory's, for example); Share takes a new one on an object someone else
// keeps alive meanwhile (a level's table, say, under the level's lock).
//
// Thread safety: like a pointer. Distinct Refs to one object may be used,
// copied and dropped on any threads at once (the counts are atomic); one
// Ref is used by one thread at a time.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace fendra::y {

template <typename T>
class Ref {
 public:
  // What dropping a reference reports: void, or a Status for objects whose
  // last release deletes a file.
  using ReleaseResult = decltype(std::declval<T&>().DecrRef());

  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT: a null handle converts implicitly

  // Takes over one reference that the caller holds on p.
  [[nodiscard]] static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Takes a new reference on p. REQUIRES: p stays alive meanwhile (someone
  // else holds a reference).
  [[nodiscard]] static Ref Share(T* p) {
    if (p != nullptr) p->IncrRef();
    return Adopt(p);
  }

  Ref(const Ref& o) : p_(o.p_) {
    if (p_ != nullptr) p_->IncrRef();
  }
  Ref& operator=(const Ref& o) {
    if (this != &o) {
      Ref copy(o);
      std::swap(p_, copy.p_);
    }
    return *this;
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }

  // Drops the reference now and returns what the release reports; the
  // handle is null afterwards. Null handles release nothing.
  [[nodiscard]] ReleaseResult release() {
    T* p = std::exchange(p_, nullptr);
    if constexpr (std::is_void_v<ReleaseResult>) {
      if (p != nullptr) p->DecrRef();
    } else {
      if (p == nullptr) return ReleaseResult();
      return p->DecrRef();
    }
  }

  // Drops the reference, ignoring what the release reports.
  void reset() {
    if (p_ == nullptr) return;
    if constexpr (std::is_void_v<ReleaseResult>) {
      release();
    } else {
      release().IgnoreError();
    }
  }

  // Gives the reference up without releasing it: the caller takes it over.
  // Only for an object whose own count is that reference (a memtable owns
  // the creation reference of its skiplist), never to count by hand.
  [[nodiscard]] T* detach() { return std::exchange(p_, nullptr); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }
  friend bool operator==(const Ref& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// Drops every reference of refs, in order, and returns the first failure
// (every reference is dropped whatever failed). For handles whose release
// reports a Status.
template <typename Container>
auto releaseAll(Container& refs) {
  typename Container::value_type::ReleaseResult first;
  for (auto& r : refs) {
    auto s = r.release();
    if (first.ok() && !s.ok()) first = std::move(s);
  }
  refs.clear();
  return first;
}

}  // namespace fendra::y
