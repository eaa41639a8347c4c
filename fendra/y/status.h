// Errors as values.
//
// A Status is either OK or an error with a rendered message text and the
// errors it was made from (its causes). Well-known errors are created once
// with Status::Sentinel and compared by identity, never by text: Is(err,
// ErrKeyNotFound) is true when err is ErrKeyNotFound or was made from it by
// Wrap, Wrapf or CombineErrors.
//
// Thread safety: a Status is an immutable value; copies share the same
// immutable representation and may be used from any thread.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace fendra {

class [[nodiscard]] Status {
 public:
  // OK.
  Status() = default;

  // A new error with the given text and no cause. Two calls with the same
  // text give two different errors (Is compares identity).
  static Status Error(std::string text);
  template <typename... Args>
  static Status Errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }
  // A well-known error; meant for namespace-scope constants.
  static Status Sentinel(std::string text) { return Error(std::move(text)); }
  // An error with its own text that still Is(cause): for errors that render
  // differently from the well-known error they stand for (a file error that
  // names its path yet is ErrNotExist).
  static Status ErrorWithCause(std::string text, const Status& cause);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const = delete;  // say ok() or !ok()

  // The full text, causes included; "" for OK.
  const std::string& message() const;
  std::string ToString() const { return ok() ? "OK" : message(); }

  // Identity: the same error object (or both OK). Use Is to look through
  // wrapping.
  friend bool operator==(const Status& a, const Status& b) { return a.rep_ == b.rep_; }

  friend std::ostream& operator<<(std::ostream& os, const Status& s) { return os << s.ToString(); }

  // For ignoring a status on purpose, visibly.
  void IgnoreError() const {}

 private:
  struct Rep {
    std::string text;
    std::vector<std::shared_ptr<const Rep>> causes;
  };
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static Status Make(std::string text, std::vector<std::shared_ptr<const Rep>> causes);
  static bool Contains(const Rep* rep, const Rep* target);

  friend bool Is(const Status& err, const Status& target);
  friend Status Wrap(const Status& err, std::string_view msg);
  friend Status WrapText(const Status& err, std::string text);
  friend Status CombineErrors(const Status& a, const Status& b);

  std::shared_ptr<const Rep> rep_;
};

inline Status OkStatus() { return Status(); }

// True when err is target or was built from it. Is(x, OkStatus()) is x.ok().
bool Is(const Status& err, const Status& target);

// "msg err: cause"; OK stays OK.
Status Wrap(const Status& err, std::string_view msg);

// "text error: cause"; OK stays OK.
Status WrapText(const Status& err, std::string text);
template <typename... Args>
Status Wrapf(const Status& err, fmt::format_string<Args...> format, Args&&... args) {
  if (err.ok()) return err;
  return WrapText(err, fmt::format(format, std::forward<Args>(args)...));
}

// "a; b" with both; the one present with one; OK with none.
Status CombineErrors(const Status& a, const Status& b);

// A value or an error. Holding an OK status without a value is a bug.
template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  StatusOr(Status status) : status_(std::move(status)) {  // NOLINT: implicit by design
    if (status_.ok()) status_ = Status::Error("StatusOr built from an OK status without a value");
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace fendra

// Returns the status of expr from the enclosing function when it is an error.
#define RETURN_IF_ERROR(expr)                       \
  do {                                              \
    ::fendra::Status fendra_status_ = (expr);       \
    if (!fendra_status_.ok()) return fendra_status_; \
  } while (0)

template <>
struct fmt::formatter<fendra::Status> : fmt::formatter<std::string_view> {
  auto format(const fendra::Status& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.ToString(), ctx);
  }
};
