#include "fendra/item.h"

#include <fmt/format.h>

#include "fendra/db_impl.h"
#include "fendra/iterator.h"
#include "fendra/meta.h"
#include "fendra/txn.h"
#include "fendra/value_pointer.h"
#include "fendra/y/keys.h"
#include "fendra/y/quote.h"

namespace fendra {

namespace {

// The pointer stored for a value-log value; a short one is damage.
Status decodePointer(std::string_view vptr, valuePointer* vp) {
  if (vptr.size() < vptrSize) {
    return Status::Errorf("value pointer of {} bytes, want {}", vptr.size(), vptrSize);
  }
  vp->Decode(vptr);
  return OkStatus();
}

}  // namespace

std::string Item::KeyCopy(std::string dst) const {
  dst.assign(key);
  return dst;
}

Status Item::yieldItemValue(std::string_view* out, vlogValue* hold) {
  *out = {};
  if (!hasValue()) return OkStatus();
  // An inline value is vptr itself; it does not change while the caller
  // uses it (one user at a time), so no copy is needed.
  if (!(meta & bitValuePointer)) {
    *out = vptr;
    return OkStatus();
  }
  valuePointer vp;
  Status err = decodePointer(vptr, &vp);
  // Collection may delete the file between the lookup that found vptr and
  // this read: the value was moved first, under the same version, so the
  // lookup is asked again for where it lives now.
  for (int attempt = 0; err.ok(); ++attempt) {
    StatusOr<vlogValue> v = db->vlogHandle()->Read(vp);
    if (v.ok()) {
      *hold = std::move(*v);
      *out = hold->value();
      return OkStatus();
    }
    err = v.status();
    if (!Is(err, errVlogFileGone) || attempt == 2) break;
    StatusOr<foundValue> again = db->get(y::KeyWithTs(key, version));
    if (!again.ok() || !again->found || again->Version != version || again->Value == vptr) break;
    vptr = std::move(again->Value);
    meta = again->Meta;
    if (!(meta & bitValuePointer)) {
      *out = vptr;  // moved inline
      return OkStatus();
    }
    err = decodePointer(vptr, &vp);
  }
  // The stored pointer leads nowhere readable: say which version it was,
  // and list every version of the key for the diagnosis.
  const Options& opt = db->options();
  opt.Errorf("Unable to read: Key: {}, Version : {}, meta: {}, userMeta: {} Error: {}",
             y::Quote(key), version, meta, userMeta, err);
  logVersions();
  return err;
}

void Item::logVersions() const {
  // A closing database refuses new iterators.
  if (db->isClosed()) return;
  std::unique_ptr<Txn> txn = db->newTransaction(false, false);
  IteratorOptions o;
  o.PrefetchValues = false;
  std::unique_ptr<Iterator> it = txn->NewKeyIterator(key, o);
  for (it->Rewind(); it->Valid(); it->Next()) {
    const Item* v = it->Item();
    valuePointer vp;
    if (v->meta & bitValuePointer) decodePointer(v->vptr, &vp).IgnoreError();
    db->options().Errorf("Key: {}, Version : {}, meta: {}, userMeta: {} valuePointer: {}",
                         y::Quote(v->key), v->version, v->meta, v->userMeta, vp);
  }
  it->Close();
  txn->Discard();
}

Status Item::Value(const std::function<Status(std::string_view)>& fn) {
  wg.Wait();
  if (status == prefetched) {
    if (err.ok() && fn) RETURN_IF_ERROR(fn(val));
    return err;
  }
  std::string_view v;
  vlogValue hold;  // released after fn returns, on every exit
  RETURN_IF_ERROR(yieldItemValue(&v, &hold));
  if (fn) return fn(v);
  return OkStatus();
}

StatusOr<std::string> Item::ValueCopy(std::string dst) {
  wg.Wait();
  if (status == prefetched) {
    if (!err.ok()) return err;
    dst.assign(val);
    return dst;
  }
  std::string_view v;
  vlogValue hold;
  RETURN_IF_ERROR(yieldItemValue(&v, &hold));
  dst.assign(v);
  return dst;
}

void Item::prefetchValue() {
  std::string_view v;
  vlogValue hold;
  err = yieldItemValue(&v, &hold);
  status = prefetched;
  val.assign(v);
}

bool Item::IsDeletedOrExpired() const { return isDeletedOrExpired(meta, expiresAt); }

bool Item::DiscardEarlierVersions() const { return (meta & bitDiscardEarlierVersions) != 0; }

int64_t Item::EstimatedSize() const {
  if (!hasValue()) return 0;
  if (!(meta & bitValuePointer)) return static_cast<int64_t>(key.size() + vptr.size());
  valuePointer vp;
  if (!decodePointer(vptr, &vp).ok()) return 0;
  return vp.Len;
}

int64_t Item::ValueSize() const {
  if (!hasValue()) return 0;
  if (!(meta & bitValuePointer)) return static_cast<int64_t>(vptr.size());
  valuePointer vp;
  if (!decodePointer(vptr, &vp).ok()) return 0;
  // The record holds the header, the versioned key and the checksum too.
  return int64_t{vp.Len} - static_cast<int64_t>(key.size()) - 18;
}

std::string Item::String() const {
  return fmt::format("key={}, version={}, meta={:x}", y::Quote(key), version, meta);
}

}  // namespace fendra
