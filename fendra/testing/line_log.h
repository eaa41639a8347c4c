// LineLog: a Logger for tests that keeps the error and warning lines it is
// given (info and debug lines are dropped), so that a test can check what
// a background task or a failed call reported.
//
// Thread-safe: the engine logs from any of its threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fendra/logger.h"
#include "fendra/y/mutex.h"

namespace fendra::testutil {

class LineLog final : public Logger {
 public:
  void Errorf(std::string_view msg) override {
    MutexLock l(mu_);
    errors_.emplace_back(msg);
  }
  void Warningf(std::string_view msg) override {
    MutexLock l(mu_);
    warnings_.emplace_back(msg);
  }
  void Infof(std::string_view) override {}
  void Debugf(std::string_view) override {}

  std::vector<std::string> Errors() const {
    MutexLock l(mu_);
    return errors_;
  }
  std::vector<std::string> Warnings() const {
    MutexLock l(mu_);
    return warnings_;
  }
  // Whether an error line contains text.
  bool Mentions(std::string_view text) const {
    MutexLock l(mu_);
    for (const std::string& line : errors_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> errors_ FENDRA_GUARDED_BY(mu_);
  std::vector<std::string> warnings_ FENDRA_GUARDED_BY(mu_);
};

}  // namespace fendra::testutil
