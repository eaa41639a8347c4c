/*
 * Builds errors as immutable shared nodes linked to their causes, and answers identity questions
 * by following those links. Wrapping renders the full text at once and keeps the cause's node
 * alive.
 */
#include "fendra/y/status.h"

namespace fendra {

namespace {
// message() returns a reference, so OK needs a string that outlives the call.
const std::string kEmpty;
}

Status Status::Error(std::string text) { return Make(std::move(text), {}); }

Status Status::Make(std::string text, std::vector<std::shared_ptr<const Rep>> causes) {
  return Status(std::make_shared<const Rep>(Rep{std::move(text), std::move(causes)}));
}

Status Status::ErrorWithCause(std::string text, const Status& cause) {
  // An OK cause has a null rep, which Contains would dereference if it were stored.
  if (cause.ok()) return Error(std::move(text));
  return Make(std::move(text), {cause.rep_});
}

const std::string& Status::message() const { return rep_ ? rep_->text : kEmpty; }

// Depth-first search that compares node addresses, never texts.
bool Status::Contains(const Rep* rep, const Rep* target) {
  if (rep == target) return true;
  for (const auto& cause : rep->causes) {
    if (Contains(cause.get(), target)) return true;
  }
  return false;
}

bool Is(const Status& err, const Status& target) {
  // Handles OK first because its rep is null; OK matches only OK.
  if (err.ok() || target.ok()) return err.ok() && target.ok();
  return Status::Contains(err.rep_.get(), target.rep_.get());
}

Status Wrap(const Status& err, std::string_view msg) {
  if (err.ok()) return err;
  std::string text(msg);
  text += " err: ";
  text += err.message();
  return Status::Make(std::move(text), {err.rep_});
}

Status WrapText(const Status& err, std::string text) {
  if (err.ok()) return err;
  text += " error: ";
  text += err.message();
  return Status::Make(std::move(text), {err.rep_});
}

Status CombineErrors(const Status& a, const Status& b) {
  if (a.ok()) return b;
  if (b.ok()) return a;
  return Status::Make(a.message() + "; " + b.message(), {a.rep_, b.rep_});
}

}  // namespace fendra
