// TempDir: a directory of one test's own, and the few file operations
// tests use to set up or damage what lies in it.
//
// The directory is <system temp>/fendra_<pid>_<n>_<suite>_<test>, n
// counting the TempDirs of the process (slashes of parameterised names
// become underscores), so no two TempDirs of one process, nor of tests run
// side by side by CTest, share one; whatever an earlier run left under the
// same name is removed first, and the directory with all in it is removed
// when the TempDir goes. A fixture inherits it beside its
// GoogleTest base (`class T : public testing::Test, public testutil::TempDir`)
// or uses TempDirTest.
//
// Helpers take a file name inside the directory or a full path. Failures
// of the helpers are test failures, not errors.
//
// Thread safety: the test's thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fendra::testutil {

class TempDir {
 public:
  // create = false leaves the directory to whoever opens it there (a
  // database open creates its directory).
  explicit TempDir(bool create = true);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The directory as a string (what Options.Dir takes).
  std::string Dir() const { return dir_.string(); }
  // file inside the directory (a full path is returned as it is).
  std::string Path(const std::filesystem::path& file) const { return (dir_ / file).string(); }

  // Removes everything and leaves the directory empty.
  void Clear();
  // Removes the directory itself.
  void RemoveDir();

  // Names of the entries of the directory ending in ext (all of them for
  // ""), sorted.
  std::vector<std::string> Files(std::string_view ext = "") const;
  bool Exists(const std::filesystem::path& file) const;
  uint64_t FileSize(const std::filesystem::path& file) const;
  std::string Contents(const std::filesystem::path& file) const;
  // Creates or replaces file with bytes.
  void WriteFile(const std::filesystem::path& file, std::string_view bytes) const;
  void Append(const std::filesystem::path& file, std::string_view bytes) const;
  // Flips bits of the byte at offset (xor with mask), in place.
  void CorruptByte(const std::filesystem::path& file, uint64_t offset, uint8_t mask = 0x01) const;
  // Cuts or extends (with zeros) file to size bytes.
  void Truncate(const std::filesystem::path& file, uint64_t size) const;

 private:
  std::filesystem::path dir_;
};

// A test with a TempDir.
class TempDirTest : public testing::Test, public TempDir {};

}  // namespace fendra::testutil
