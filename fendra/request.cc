#include "fendra/request.h"

#include "fendra/y/assert.h"

namespace fendra {

namespace {

// Free requests. Bounded so that a burst does not pin memory for ever.
class requestPool {
 public:
  request* Get() FENDRA_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!free_.empty()) {
        request* r = free_.back().release();
        free_.pop_back();
        return r;
      }
    }
    return new request();
  }
  // Pooled requests are kept reset: nothing of their last use (entries,
  // error) stays alive in the pool.
  void Put(request* r) FENDRA_EXCLUDES(mu_) {
    r->reset();
    r->Entries.shrink_to_fit();
    MutexLock lock(mu_);
    if (free_.size() >= kMaxFree) {
      delete r;
      return;
    }
    free_.emplace_back(r);
  }

 private:
  static constexpr size_t kMaxFree = 1024;
  Mutex mu_;
  std::vector<std::unique_ptr<request>> free_ FENDRA_GUARDED_BY(mu_);
};

requestPool& pool() {
  static auto* p = new requestPool;
  return *p;
}

}  // namespace

void request::DecrRef() {
  // acq_rel: the last holder sees every other holder's writes before reuse.
  int32_t n = ref.fetch_sub(1, std::memory_order_acq_rel) - 1;
  AssertTruef(n >= 0, "request reference count below zero");
  if (n > 0) return;
  pool().Put(this);
}

Status request::Wait() {
  Wg.Wait();
  return Err;
}

requestRef newRequest() {
  request* r = pool().Get();
  r->ref.store(1, std::memory_order_relaxed);  // the new handle's
  return requestRef::Adopt(r);
}

}  // namespace fendra
