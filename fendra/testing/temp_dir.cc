/*
 * Gives each test a directory under the system's temporary directory and works on the files in it.
 * The constructor settles the path once, and the other methods join their argument to it with the
 * path operator, which yields the argument itself when that is absolute.
 */
#include "fendra/testing/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fendra::testutil {

namespace fs = std::filesystem;

namespace {

std::string UniqueName() {
  // Several directories of one test (a fixture's and a helper's) differ in
  // their sequence number.
  static std::atomic<int> seq{0};
  // Null when no test is running; the name then ends after the sequence number.
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "fendra_" + std::to_string(::getpid()) + "_" +
                     std::to_string(seq.fetch_add(1, std::memory_order_relaxed));
  if (info != nullptr) name += std::string("_") + info->test_suite_name() + "_" + info->name();
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

}  // namespace

TempDir::TempDir(bool create) : dir_(fs::temp_directory_path() / UniqueName()) {
  fs::remove_all(dir_);
  if (create) fs::create_directories(dir_);
}

TempDir::~TempDir() {
  // The error_code overload reports a failure instead of throwing, which in a destructor would end
  // the process.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void TempDir::Clear() {
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

void TempDir::RemoveDir() { fs::remove_all(dir_); }

std::vector<std::string> TempDir::Files(std::string_view ext) const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(ext)) names.push_back(std::move(name));
  }
  // directory_iterator gives no particular order, so sorting makes the result comparable with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

bool TempDir::Exists(const fs::path& file) const { return fs::exists(dir_ / file); }

uint64_t TempDir::FileSize(const fs::path& file) const { return fs::file_size(dir_ / file); }

std::string TempDir::Contents(const fs::path& file) const {
  std::ifstream in(dir_ / file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void TempDir::WriteFile(const fs::path& file, std::string_view bytes) const {
  std::ofstream(dir_ / file, std::ios::binary | std::ios::trunc) << bytes;
}

void TempDir::Append(const fs::path& file, std::string_view bytes) const {
  std::ofstream(dir_ / file, std::ios::binary | std::ios::app) << bytes;
}

// The same mask applied twice restores the byte: 0x41 with mask 0x01 becomes 0x40, then 0x41
// again. A mask of 0 changes nothing. The offset must lie inside the file, since reading at or
// past the end returns 0 bytes and fails the test.
void TempDir::CorruptByte(const fs::path& file, uint64_t offset, uint8_t mask) const {
  std::string path = Path(file);
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  char c;
  ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(offset)), 1) << path << " at " << offset;
  c = static_cast<char>(c ^ mask);
  ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(offset)), 1) << path << " at " << offset;
  ::close(fd);
}

void TempDir::Truncate(const fs::path& file, uint64_t size) const {
  fs::resize_file(dir_ / file, size);
}

}  // namespace fendra::testutil
