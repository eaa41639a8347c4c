// The write pipeline: requests queue to one writer task, which takes them
// in batches (group commit: every request that queued while the previous
// batch was written goes out with the next one), writes each batch to the
// value log and then, request by request, into the mutable memtable,
// switching memtables when one is full. A second task turns full memtables
// into level-0 tables, oldest first.
//
// Whoever holds the write queue's writing role writes: the writer task, or
// a committer that is about to wait for its own request (see
// write_queue.h). Only one batch is ever in flight; requests that arrive
// meanwhile wait in the queue and go out together with the next batch.
// Everything the writer owns (the mutable memtable, the value log's
// appends, nextMemFid) is touched only under the role, whose hand-over
// through the queue's mutex orders one writer's work before the next's.
#include <limits>
#include <thread>

#include "fendra/build_table_options.h"
#include "fendra/db_impl.h"
#include "fendra/table/builder.h"
#include "fendra/table/table.h"
#include "fendra/y/assert.h"
#include "fendra/y/file.h"
#include "fendra/y/keys.h"
#include "fendra/y/metrics.h"

namespace fendra {

namespace {

// How long a write waits for room before a failure of the background work
// that makes room fails it instead (see writeRequests).
constexpr std::chrono::seconds kNoRoomPatience{2};

}  // namespace

StatusOr<requestRef> dbImpl::sendToWriteCh(std::vector<Entry> entries, bool senderLeads,
                                           uint64_t commitTs, bool movedCopies) {
  if (blockWrites.load(std::memory_order_acquire) == 1) return ErrBlockedWrites;
  int64_t count = static_cast<int64_t>(entries.size());
  int64_t size = 0;
  const int64_t th = valueThreshold();
  for (Entry& e : entries) {
    // Replay reads the commit timestamp from a finish marker's value in the
    // write-ahead log: the marker stays inline whatever the threshold.
    if (e.meta & bitFinTxn) e.valThreshold = std::numeric_limits<int64_t>::max();
    size += e.estimateSizeAndSetThreshold(th);
  }
  if (opt.MetricsEnabled) metrics::NumBytesWrittenUser.Add(size);
  if (count >= opt.maxBatchCount || size >= opt.maxBatchSize) return ErrTxnTooBig;
  // The value log addresses records with 32-bit offsets: a request must fit
  // between the rotation size and the largest offset, counted the way the
  // value log counts it.
  if (!opt.InMemory && vlogRequestBytes(entries) > vlogRequestLimit()) {
    return ErrTxnTooBig;
  }

  requestRef r = newRequest();  // the submitter's
  r->Entries = std::move(entries);
  r->CommitTs = commitTs;
  r->MovedCopies = movedCopies;
  if (!writeCh.Send(r, senderLeads)) return ErrBlockedWrites;
  if (opt.MetricsEnabled) metrics::NumPuts.Add(count);
  return r;
}

Status dbImpl::batchSet(std::vector<Entry> entries) {
  StatusOr<requestRef> r = sendToWriteCh(std::move(entries), /*senderLeads=*/true);
  if (!r.ok()) return r.status();
  return writeAndWait(r->get());
}

Status dbImpl::writeMovedCopies(std::vector<Entry> copies, bool* keepSource) {
  StatusOr<requestRef> r =
      sendToWriteCh(std::move(copies), /*senderLeads=*/true, /*commitTs=*/0, /*movedCopies=*/true);
  if (!r.ok()) return r.status();
  Status s = writeAndWait(r->get());
  if ((*r)->KeepSource) *keepSource = true;
  return s;
}

Status dbImpl::writeAndWait(request* r) {
  requests batch;
  if (writeCh.TryLead(r, &batch)) {
    writeBatch(batch);
    writeCh.DoneWriting();
    batch.clear();
  }
  return r->Wait();
}

void dbImpl::writeBatch(const requests& batch) {
  if (Status s = writeRequests(batch); !s.ok()) opt.Errorf("writeRequests: {}", s.message());
}

Status dbImpl::batchSetAsync(std::vector<Entry> entries, std::function<void(Status)> callback) {
  StatusOr<requestRef> r = sendToWriteCh(std::move(entries));
  if (!r.ok()) return r.status();
  startCommitTask([req = std::move(*r), cb = std::move(callback)] { cb(req->Wait()); });
  return OkStatus();
}

// ---- the writer task ----

void dbImpl::startWriter() {
  writerTask = std::thread([this] { doWrites(); });
}

void dbImpl::stopWriter() {
  writeCh.Close();
  if (writerTask.joinable()) writerTask.join();
}

void dbImpl::doWrites() {
  requests batch;
  // Ends once the queue is closed, empty and no write is in progress:
  // senders are refused by then, so nothing is left unwritten.
  while (writeCh.WaitAndTake(&batch)) {
    if (opt.MetricsEnabled) {
      metrics::PendingWrites.Set(opt.Dir, static_cast<int64_t>(batch.size()));
    }
    writeBatch(batch);
    writeCh.DoneWriting();
    batch.clear();
  }
  if (opt.MetricsEnabled) metrics::PendingWrites.Set(opt.Dir, 0);
}

// Each request learns its own outcome: a request the memtable took before
// a later one failed is written (and acknowledged, once its log is synced
// when SyncWrites asks for it); the failed one and those after it are not.
// With SyncWrites every memtable log the batch wrote is synced once, after
// the whole batch, so that concurrent committers share one sync.
//
// The batch's commit timestamps are marked done before any committer is
// woken, whatever the outcome: a new snapshot waits for every commit at or
// below its timestamp, and the batch's are settled now. Marking them from
// each committer's thread instead held every new snapshot back until the
// last committer of the batch had been scheduled.
Status dbImpl::writeRequests(const requests& reqs) {
  if (reqs.empty()) return OkStatus();
  std::vector<Status> outcome(reqs.size());
  // The batch's handles are released by whoever took the batch.
  auto finish = [&] {
    std::vector<uint64_t> commits;
    for (size_t i = 0; i < reqs.size(); ++i) {
      reqs[i]->Err = outcome[i];
      if (reqs[i]->CommitTs != 0) commits.push_back(reqs[i]->CommitTs);
    }
    orc->doneCommits(commits);
    // Subscribers have the batch before any committer learns its outcome.
    pub_->publish(reqs);
    for (const requestRef& r : reqs) r->Wg.Done();
  };

  for (const requestRef& r : reqs) {
    if (r->MovedCopies) dropSupersededCopies(r.get());
  }
  opt.Debugf("writeRequests called. Writing to value log");
  if (Status s = vlog.write(reqs); !s.ok()) {
    for (Status& o : outcome) o = s;
    finish();
    return s;
  }

  opt.Debugf("Writing to memtable");
  // The memtables written, each with the requests it took (in order).
  struct written {
    memTableRef mt;
    size_t first = 0, end = 0;  // requests [first, end)
  };
  std::vector<written> logs;
  Status failed;
  int64_t count = 0;
  for (size_t i = 0; i < reqs.size(); ++i) {
    request* r = reqs[i].get();
    if (!failed.ok()) {
      outcome[i] = failed;
      continue;
    }
    if (r->Entries.empty()) continue;
    Status s;
    // No room until the flush task takes a full memtable. Once Close has
    // begun, level 0 no longer stalls flushes, and a flush that fails is
    // not retried but sets flushFailed, which ends this loop: it cannot
    // outlast Close.
    // Nor does it wait for ever while the work that makes room keeps
    // failing (a disk that fails every write): once it waited
    // kNoRoomPatience, saw a flush or a compaction fail and no flush done,
    // the write fails with that error. Later writes try again.
    std::chrono::steady_clock::time_point waitStart;
    uint64_t flushFailuresBefore = 0, compactionFailuresBefore = 0, flushesBefore = 0;
    for (int n = 0;; ++n) {
      s = ensureRoomForWrite();
      if (!Is(s, errNoRoom)) break;
      const backgroundFailures& compactions = lc->compactionFailures();
      if (n == 0) {
        waitStart = std::chrono::steady_clock::now();
        flushFailuresBefore = flushFailures.count();
        compactionFailuresBefore = compactions.count();
        flushesBefore = flushesDone.load(std::memory_order_acquire);
      } else if (std::chrono::steady_clock::now() - waitStart >= kNoRoomPatience &&
                 flushesDone.load(std::memory_order_acquire) == flushesBefore) {
        Status cause;
        if (flushFailures.count() != flushFailuresBefore) {
          cause = flushFailures.last();
        } else if (compactions.count() != compactionFailuresBefore) {
          cause = compactions.last();
        }
        if (!cause.ok()) {
          s = Wrap(cause,
                   "no room for writes: the flushes or compactions that make room keep failing");
          break;
        }
      }
      if (n % 100 == 0) opt.Debugf("Making room for writes");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    memTableRef target;
    if (s.ok()) s = writeToLSM(r, &target);
    if (!s.ok()) {
      failed = Wrap(s, "writeRequests");
      outcome[i] = failed;
      continue;
    }
    if (logs.empty() || logs.back().mt != target) logs.push_back({std::move(target), i, i});
    logs.back().end = i + 1;
    count += static_cast<int64_t>(r->Entries.size());
  }
  if (opt.SyncWrites) {
    for (written& w : logs) {
      Status s = w.mt->SyncWAL();
      if (s.ok()) continue;
      for (size_t i = w.first; i < w.end; ++i) {
        if (outcome[i].ok()) outcome[i] = Wrap(s, "writeRequests");
      }
      if (failed.ok()) failed = Wrap(s, "writeRequests");
    }
  }
  finish();
  if (!failed.ok()) return failed;
  opt.Debugf("{} entries written", count);
  return OkStatus();
}

// Collection decided that each copy's record was live when it walked the
// file, but commits may have landed since. A copy written under a newer
// version would sit above it in the tree, in a newer memtable and so in a
// newer level-0 table: compaction may then move the newer version (a
// deletion marker, say) down without the copy, drop it together with the
// original, and the copy would be visible again. Here, under the writing
// role, every commit queued before this request is already in a memtable,
// and every later one will land above the copy, so the check is exact.
void dbImpl::dropSupersededCopies(request* r) {
  const uint64_t discardTs = orc->discardAtOrBelow();
  std::erase_if(r->Entries, [&](const Entry& e) {
    const uint64_t version = y::ParseTs(e.Key);
    StatusOr<foundValue> newest = get(y::KeyWithTs(y::ParseKey(e.Key), UINT64_MAX));
    if (!newest.ok()) {
      // Unknown: the copy goes, and so the original must stay.
      r->KeepSource = true;
      return true;
    }
    if (newest->found && newest->Version == version) return false;
    // A newer version, or none left at all (the key's versions were
    // dropped together with a deletion since): a reader below a newer
    // version may still read the original.
    if (newest->found && newest->Version > discardTs) r->KeepSource = true;
    return true;
  });
}

Status dbImpl::ensureRoomForWrite() {
  WriterLock l(lock);
  if (mt != nullptr) {
    if (!mt->isFull()) return OkStatus();
    if (!flushFailed.ok()) return flushFailed;
    if (flushChan->TrySend(mt) != y::ChanResult::kOk) return errNoRoom;
    opt.Debugf("Flushing memtable, mt.size={} size of flushChan: {}\n", mt->sl()->MemSize(),
               flushChan->size());
    imm.push_back(std::move(mt));
  }
  // mt is also null here when creating the previous one failed: the next
  // request tries again instead of writing into a memtable that is gone.
  StatusOr<memTableRef> next = newMemTable(opt, registry.get(), &nextMemFid);
  if (!next.ok()) return Wrap(next.status(), "cannot create new mem table");
  mt = std::move(*next);
  return OkStatus();
}

Status dbImpl::writeToLSM(request* r, memTableRef* written) {
  if (!opt.InMemory && r->Ptrs.size() != r->Entries.size()) {
    return Status::Errorf("Ptrs and Entries don't match: {} entries, {} pointers",
                          r->Entries.size(), r->Ptrs.size());
  }
  // Only the writing role replaces mt, so the one it finds here stays.
  memTable* target;
  {
    ReaderLock l(lock);
    target = mt.get();
    *written = mt;
  }
  const size_t n = r->Entries.size();
  std::vector<memTable::record> records(n);
  // Encoded pointers the records view: sized once, at the first pointer,
  // so that no view moves.
  std::vector<std::string> ptrs;
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = r->Entries[i];
    y::ValueStruct& vs = records[i].value;
    records[i].key = e.Key;
    vs.UserMeta = e.UserMeta;
    vs.ExpiresAt = e.ExpiresAt;
    if (opt.InMemory || static_cast<int64_t>(e.Value.size()) < e.valThreshold) {
      vs.Meta = static_cast<uint8_t>(e.meta & ~bitValuePointer);
      vs.Value = e.Value;
    } else {
      vs.Meta = static_cast<uint8_t>(e.meta | bitValuePointer);
      if (ptrs.empty()) ptrs.resize(n);
      ptrs[i] = r->Ptrs[i].Encode();
      vs.Value = ptrs[i];
    }
  }
  if (Status s = target->PutAll(records); !s.ok()) return Wrap(s, "while writing to memTable");
  return OkStatus();
}

// ---- the flush task ----

void dbImpl::flushMemtable() {
  while (std::optional<memTableRef> next = flushChan->Recv()) {
    memTableRef m = std::move(*next);
    if (m == nullptr) continue;
    {
      // After a failure for good the rest stay in imm, unflushed; the
      // channel is still drained so that Close can queue the last one.
      ReaderLock l(lock);
      if (!flushFailed.ok()) continue;
    }
    Status s;
    while (true) {
      s = handleMemTableFlush(m);
      // A manifest that could not cut a failed change back refuses every
      // later one: retrying would never end. Once Close has begun, a failed
      // flush is not retried either: the memtable stays in its log for the
      // next open, and Close reports the failure instead of never returning.
      if (s.ok() || manifest->uncertain() || isClosed_.load(std::memory_order_acquire)) break;
      flushFailures.record(s);
      opt.Errorf("error flushing memtable to disk: {}, retrying", s.message());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Before the next flush can name newer versions in a table. A log that
    // could not be retired may come back whole (it was synced): that is
    // harmless only while no later table exists, so flushing ends here.
    if (s.ok()) s = Wrap(m->retireLog(), "while retiring a flushed memtable's log");
    WriterLock l(lock);
    if (!s.ok()) {
      opt.Errorf("error flushing memtable to disk: {}; no more flushes", s.message());
      flushFailed = Wrap(s, "memtable flush failed for good");
      continue;
    }
    AssertTrue(!imm.empty() && imm.front() == m);
    imm.erase(imm.begin());
    flushesDone.fetch_add(1, std::memory_order_release);
    // Released here: its log goes once no reader holds it.
  }
}

Status dbImpl::handleMemTableFlush(const memTableRef& m) {
  table::Options bopts = tableOptions();
  RETURN_IF_ERROR(setLatestDataKey(bopts, registry.get()));
  auto builder = table::NewTableBuilder(bopts);
  // The newest value-log file the memtable points into: it and every file
  // before it must be durable before the table is.
  uint32_t newestVlogFid = 0;
  {
    skl::UniIterator it = m->sl()->NewUniIterator(false);
    for (it.Rewind(); it.Valid(); it.Next()) {
      y::ValueStruct vs = it.Value();
      uint32_t vlogLen = 0;
      if (vs.Meta & bitValuePointer) {
        valuePointer vp;
        if (vs.Value.size() >= vptrSize) vp.Decode(vs.Value);
        vlogLen = vp.Len;
        newestVlogFid = std::max(newestVlogFid, vp.Fid);
      }
      builder->Add(it.Key(), vs, vlogLen);
    }
    it.Close().IgnoreError();
  }
  if (builder->Empty()) {
    builder->Finish();
    builder->Close();
    return OkStatus();
  }

  const uint64_t fileID = lc->reserveFileID();
  StatusOr<table::TableRef> tbl = Status::Error("unreachable");
  if (opt.InMemory) {
    tbl = table::Table::OpenInMemoryTable(builder->Finish(), fileID, bopts);
  } else {
    tbl = table::Table::CreateTable(table::NewFilename(fileID, opt.Dir), *builder);
  }
  builder->Close();
  if (!tbl.ok()) return Wrap(tbl.status(), "error while creating table");
  table::TableRef t = std::move(*tbl);
  if (!opt.InMemory) {
    // The new file's name must be durable before the manifest names it and
    // the memtable's log goes away. On failure the release deletes it.
    RETURN_IF_ERROR(y::SyncDir(opt.fs(), opt.Dir));
    // So must the values it points to: the log that could replay them goes.
    if (newestVlogFid != 0) RETURN_IF_ERROR(vlog.syncThrough(newestVlogFid));
    // And the memtable's own log, whole: until it is retired a crash may
    // leave it beside the table, and replaying only its synced part would
    // put older versions above the table's deletions (see retireLog).
    RETURN_IF_ERROR(m->SyncWAL());
  }
  Status s = lc->addLevel0Table(t);
  // The manifest may name the table after all: its file stays (the next
  // open removes it when the manifest does not).
  if (!s.ok() && manifest->uncertain()) t->Close().IgnoreError();
  Status drop = t.release();  // the level holds its own reference now
  if (!s.ok()) return s;
  return drop;
}

// ---- readers and blocking ----

memTables dbImpl::getMemTables() {
  ReaderLock l(lock);
  memTables out;
  out.reserve(imm.size() + 1);
  if (!opt.ReadOnly && mt != nullptr) out.push_back(mt);
  for (auto it = imm.rbegin(); it != imm.rend(); ++it) out.push_back(*it);
  return out;
}

size_t dbImpl::numImmutableMemtables() {
  ReaderLock l(lock);
  return imm.size();
}

Status dbImpl::blockWrite() {
  int32_t expected = 0;
  if (!blockWrites.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    return ErrBlockedWrites;
  }
  stopWriter();
  opt.Infof("Writes flushed. Stopping compactions now...");
  return OkStatus();
}

void dbImpl::unblockWrite() {
  writeCh.Reopen();
  startWriter();
  blockWrites.store(0, std::memory_order_release);
}

Status dbImpl::sync() {
  // The value log first: a memtable log synced before the values it points
  // to would replay pointers past their files' ends after a power cut.
  // Acknowledged writes may also sit in memtables waiting for flush: sync
  // every log, under references rather than the lock, so that writers and
  // the flush go on meanwhile.
  RETURN_IF_ERROR(vlog.sync());
  Status walErr;
  memTables mts = getMemTables();
  for (const memTableRef& m : mts) {
    walErr = CombineErrors(walErr, m->SyncWAL());
  }
  return walErr;
}

}  // namespace fendra
