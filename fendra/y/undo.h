// Undo: the undo steps of a sequence of steps that must happen all or not
// at all. After each step succeeds, its undo is added; when a later step
// fails, destroying the Undo (or Run) undoes the steps done so far, newest
// first. Once everything succeeded, Dismiss keeps the effects.
//
// Not thread-safe: one owner.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace fendra::y {

class Undo {
 public:
  Undo() = default;
  ~Undo() { Run(); }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

  void Add(std::function<void()> undo) { steps_.push_back(std::move(undo)); }
  // Undoes every step added, newest first.
  void Run() {
    while (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }
  void Dismiss() { steps_.clear(); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace fendra::y
