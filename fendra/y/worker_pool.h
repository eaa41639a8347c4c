// WorkerPool: a bounded set of worker threads running queued tasks, first
// in, first out. The workers start with the first task, so a pool that is
// never used costs no thread.
//
// Thread-safe: Submit may be called from any thread. Stop (and the
// destructor) runs every task queued before it, then joins the workers;
// a task submitted after Stop runs on the caller's thread.
#pragma once

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "fendra/y/mutex.h"

namespace fendra::y {

class WorkerPool {
 public:
  explicit WorkerPool(int workers) : size_(workers > 0 ? workers : 1) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task) FENDRA_EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      if (!stopped_) {
        if (threads_.empty()) {
          for (int i = 0; i < size_; ++i) threads_.emplace_back([this] { work(); });
        }
        tasks_.push_back(std::move(task));
        l.Unlock();
        cv_.NotifyOne();
        return;
      }
    }
    task();
  }

  void Stop() FENDRA_EXCLUDES(mu_) {
    std::vector<std::thread> threads;
    {
      MutexLock l(mu_);
      stopped_ = true;
      threads.swap(threads_);
    }
    cv_.NotifyAll();
    for (std::thread& t : threads) t.join();
  }

 private:
  void work() FENDRA_EXCLUDES(mu_) {
    for (;;) {
      std::function<void()> task;
      {
        MutexLock l(mu_);
        while (tasks_.empty() && !stopped_) cv_.Wait(mu_);
        if (tasks_.empty()) return;  // stopped and drained
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  const int size_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> tasks_ FENDRA_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ FENDRA_GUARDED_BY(mu_);
  bool stopped_ FENDRA_GUARDED_BY(mu_) = false;
};

}  // namespace fendra::y
