#include "fendra/testing/read_all.h"

#include "fendra/db_impl.h"
#include "fendra/levels_controller.h"
#include "fendra/meta.h"
#include "fendra/table/table_iterator.h"

namespace fendra::testutil {

Status ReadAllVersions(DB& db, std::map<std::string, std::string>* out) {
  Status first;
  auto note = [&first](Status s) {
    if (first.ok() && !s.ok()) first = std::move(s);
  };
  dbImpl* impl = internals(&db);
  auto resolve = [&](const y::ValueStruct& vs) -> std::string {
    if (!(vs.Meta & bitValuePointer)) return std::string(vs.Value);
    valuePointer vp;
    vp.Decode(vs.Value);
    auto v = impl->vlogHandle()->Read(vp);
    if (!v.ok()) {
      note(v.status());
      return std::string();
    }
    return std::string(v->value());
  };
  // Memtables first: a flush adds its table to level 0 before it retires
  // the memtable, so holding the memtables and then listing the tables
  // misses nothing that a flush moves meanwhile. Levels from the top: a
  // compaction adds its tables to the lower level before it removes the
  // upper level's, so a walk downwards misses nothing it moves.
  memTables mts = impl->getMemTables();
  for (int l = 0; l < impl->levels()->maxLevels(); ++l) {
    for (table::TableRef& t : impl->levels()->level(l).tables()) {
      auto it = t->NewIterator(0);
      for (it->Rewind(); it->Valid(); it->Next())
        (*out)[std::string(it->Key())] = resolve(it->Value());
      note(it->status());
      note(it->Close());
      note(t.release());
    }
  }
  for (auto m = mts.rbegin(); m != mts.rend(); ++m) {
    skl::UniIterator it = (*m)->sl()->NewUniIterator(false);
    for (it.Rewind(); it.Valid(); it.Next()) (*out)[std::string(it.Key())] = resolve(it.Value());
    note(it.Close());
  }
  return first;
}

}  // namespace fendra::testutil
