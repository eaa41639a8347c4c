// Well-known errors of the shared layer. Compared by identity with Is().
#pragma once

#include "fendra/y/status.h"

namespace fendra::y {

inline const Status ErrEOF = Status::Sentinel("ErrEOF: End of file");
inline const Status ErrCommitAfterFinish = Status::Sentinel("Batch commit not permitted after finish");
inline const Status ErrChecksumMismatch = Status::Sentinel("checksum mismatch");
// A file or directory that does not exist; file errors that mean this are Is(ErrNotExist).
inline const Status ErrNotExist = Status::Sentinel("file does not exist");
// What WaterMark::WaitForMark returns when it gives up: its cancel signal
// fired, or the watermark was stopped.
inline const Status ErrWaitCancelled = Status::Sentinel("context canceled");

}  // namespace fendra::y
