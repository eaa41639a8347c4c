// The ThreadSanitizer suppressions built into fendra_stress (read by the
// sanitizer at start; compiled only into a TSan build).
//
// FaultyFileSystem keeps a tracked file's shared mapping in memory of its
// own and copies it into the file when the mapping is synced and when the
// power is cut. The engine may be appending to that mapping on another
// thread meanwhile (a Sync() or a power cut beside writes, as a kernel's
// write-back runs beside them), so the copy reads bytes being written: a
// race of the emulation, not of the engine. What the copy catches of a
// half-written record is what a disk may hold after a power cut, which the
// replay must survive anyway.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:fendra::testutil::FaultyFileSystem::writeBack\n";
}
#endif
