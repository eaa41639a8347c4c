// Random damage: copies of a database holding every kind of file (the
// damage subject of fendra/testing/damage.h, plain and encrypted) get random
// damage (flipped bytes, a cut, a zeroed range) in a random file, and a
// child process opens the copy, reads every key, lists every key and
// closes. A third of the cases read without verifying block and value
// checksums, a fifth open read-only (without the write-ahead log, which a
// read-only open would refuse as needing a cut, unless the log is the
// damaged file). Each case ends as one of:
//
//   intact         every key read back as written;
//   recovered      no error, keys lost from a write-ahead log or through a
//                  cut manifest (the documented recovery), nothing altered;
//   error          a read or the open failed; counted apart when the message
//                  names neither the file nor its kind;
//   unverified     a value (or key) read back changed from a table or value
//                  log opened without verification, or keys of a table
//                  block damaged into other keys (the documented cost);
//   FAILURE        anything else: a crash or sanitizer report (the child dies
//                  of a signal or ASan's exit), a hang (no end within
//                  --timeout seconds), a value read back changed under
//                  verification, a key that was never written, or keys lost
//                  from a file whose loss is no documented recovery.
//
// The log-file header (key id, base IV) carries no checksum: a flipped IV
// byte of an encrypted log decrypts every record of it to other bytes.
// Those cases are counted as "known: unchecked log header".
//
//   damage_cycles [--cases=3000] [--seed=N] [--dir=/tmp/damage_cycles] [--timeout=60]
//
// Exits non-zero when any case failed. Build it with SANITIZE=address to
// count out-of-bounds reads as failures.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fendra/discard_stats.h"
#include "fendra/key_registry.h"
#include "fendra/log_file.h"
#include "fendra/manifest.h"
#include "fendra/testing/damage.h"

namespace {

namespace fs = std::filesystem;
using fendra::testutil::DamageLayout;
using fendra::testutil::DamageOutcome;

// A child's exit status is kExitBase + its result; any other status (a
// sanitizer's or a fatal check's exit) is a failure.
constexpr int kExitBase = 40;

enum Result : int {
  kIntact = 0,
  kRecovered = 1,
  kError = 2,
  kErrorUnnamed = 3,
  kUnverified = 4,
  kKnownHeader = 5,
  kFailure = 6,
};
const char* const kResultNames[] = {"intact",
                                    "recovered",
                                    "error (naming the file)",
                                    "error (not naming the file)",
                                    "unverified: read back changed",
                                    "known: unchecked log header",
                                    "FAILURE"};

struct Subject {
  std::string dir;
  DamageLayout layout;
};

struct Damage {
  std::string file;
  std::string what;  // a description for the report
  bool verified = true;
  bool readOnly = false;
  bool withoutLog = false;  // the write-ahead log removed, and its keys
  bool headerOfEncryptedLog = false;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "damage_cycles: %s\nusage: damage_cycles [--cases=N] [--seed=N] [--dir=PATH] "
               "[--timeout=SECONDS]\n",
               why.c_str());
  std::exit(2);
}

// Every argument must be one of the flags: a mistyped one would otherwise
// run the default for minutes.
void CheckFlags(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    bool known = false;
    for (const char* name : {"--cases=", "--seed=", "--dir=", "--timeout="}) {
      known = known || a.rfind(name, 0) == 0;
    }
    if (!known) Usage("unknown argument " + a);
  }
}

uint64_t Flag(int argc, char** argv, const std::string& name, uint64_t def) {
  std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind(prefix, 0) != 0) continue;
    const std::string v = a.substr(prefix.size());
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
      Usage("--" + name + " takes a whole number, not " + v);
    }
    return n;
  }
  return def;
}

std::string StringFlag(int argc, char** argv, const std::string& name, std::string def) {
  std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return def;
}

// The end of the meaningful bytes of a file: past it, a preallocated log or
// the discard statistics hold only zeros.
uint64_t DataEnd(const DamageLayout& l, const std::string& file, uint64_t size) {
  auto lastRecordEnd = [](const std::vector<fendra::testutil::RecordSpan>& r) -> uint64_t {
    return r.empty() ? fendra::vlogHeaderSize : r.back().offset + r.back().len + 64;
  };
  if (file == l.memFile) return std::min(size, lastRecordEnd(l.memRecords));
  if (auto it = l.vlogRecords.find(file); it != l.vlogRecords.end()) {
    return std::min(size, lastRecordEnd(it->second));
  }
  if (file == fendra::discardFname) return std::min<uint64_t>(size, 64);
  return size;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Damages one random file of dir; returns what was done.
Damage Apply(const Subject& s, const std::string& dir, std::mt19937_64& rng) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  Damage d;
  d.file = files[rng() % files.size()];
  fs::path path = fs::path(dir) / d.file;
  std::string bytes = ReadAll(path);
  const uint64_t size = bytes.size();
  const uint64_t end = DataEnd(s.layout, d.file, size);
  // Most damage lands where the data is; some anywhere in the file.
  auto offset = [&]() -> uint64_t {
    uint64_t range = (rng() % 5 == 0) ? size : end;
    return range == 0 ? 0 : rng() % range;
  };
  const bool isLog = d.file.ends_with(".mem") || d.file.ends_with(".vlog");
  switch (rng() % 6) {
    case 0: {  // a cut
      uint64_t at = offset();
      bytes.resize(at);
      d.what = fmt::format("cut to {}", at);
      break;
    }
    case 1: {  // a zeroed range: a write that never reached the disk
      uint64_t at = offset();
      uint64_t n = std::min<uint64_t>(size - at, 1 + rng() % 200);
      std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n),
                '\0');
      d.what = fmt::format("zeroed [{}, {})", at, at + n);
      if (isLog && at < fendra::vlogHeaderSize) d.headerOfEncryptedLog = true;
      break;
    }
    default: {  // 1 to 3 flipped bytes
      int n = 1 + static_cast<int>(rng() % 3);
      d.what = "flipped";
      for (int i = 0; i < n && size > 0; ++i) {
        uint64_t at = offset();
        uint8_t mask = static_cast<uint8_t>(1u << (rng() % 8));
        if (rng() % 4 == 0) mask = static_cast<uint8_t>(1 + rng() % 255);
        bytes[at] = static_cast<char>(bytes[at] ^ mask);
        d.what += fmt::format(" {}^{:#04x}", at, mask);
        if (isLog && at >= fendra::logKeyIDSize && at < fendra::vlogHeaderSize) {
          d.headerOfEncryptedLog = true;
        }
      }
    }
  }
  if (s.layout.encryptionKey.empty()) d.headerOfEncryptedLog = false;
  WriteAll(path, bytes);
  d.verified = rng() % 3 != 0;
  d.readOnly = rng() % 5 == 0;
  // The subject's log was copied from an open database, so it always needs
  // cutting, which a read-only open refuses: unless the log is what was
  // damaged, a read-only case goes without it, as if it had been flushed
  // away with its keys.
  if (d.readOnly && !d.file.ends_with(".mem")) {
    fs::remove(fs::path(dir) / s.layout.memFile);
    d.withoutLog = true;
  }
  return d;
}

// The kind words an error may name a file by.
bool NamesFile(const std::string& msg, const std::string& file) {
  if (msg.find(file) != std::string::npos) return true;
  std::vector<std::string> kinds;
  if (file == fendra::manifestFilename) kinds = {"manifest", "Manifest", "MANIFEST"};
  if (file == fendra::KeyRegistryFileName)
    kinds = {"key registry", "keyRegistry", "sanity text", "data key", "datakey", "Encryption key"};
  if (file.ends_with(".vlog")) kinds = {"vlog", "value log", "vp:"};
  if (file.ends_with(".mem")) kinds = {"wal", "memtable", "Log truncate"};
  if (file.ends_with(".sst")) kinds = {"table"};
  if (file == fendra::discardFname) kinds = {"DISCARD", "discard"};
  for (const std::string& k : kinds) {
    if (msg.find(k) != std::string::npos) return true;
  }
  return false;
}

// Runs in the child: the open-read-close pass over dir, sorted.
int Classify(const Subject& s, const std::string& dir, const Damage& d, std::string* why) {
  fendra::Options o =
      fendra::testutil::DamageOptions(dir, s.layout.encryptionKey).WithReadOnly(d.readOnly);
  if (d.verified) {
    o = o.WithChecksumVerificationMode(fendra::options::ChecksumVerificationMode::OnBlockRead)
            .WithVerifyValueChecksum(true);
  }
  std::map<std::string, std::string> want = s.layout.want;
  if (d.withoutLog) {
    for (const fendra::testutil::RecordSpan& r : s.layout.memRecords) want.erase(r.key);
  }
  DamageOutcome out = fendra::testutil::OpenAndReadAll(o, want);
  const bool changed = !out.altered.empty() || !out.extra.empty();
  if (changed && d.headerOfEncryptedLog) return kKnownHeader;
  if (changed) {
    bool documented = !d.verified && (d.file.ends_with(".sst") || d.file.ends_with(".vlog"));
    if (documented) return kUnverified;
    *why = out.altered.empty() ? "key never written: " + out.extra.front()
                               : "read back changed: " + out.altered.front();
    return kFailure;
  }
  if (!out.error.ok()) {
    if (NamesFile(out.error.message(), d.file)) return kError;
    *why = out.error.message();
    return kErrorUnnamed;
  }
  if (out.lost.empty()) return kIntact;
  if (d.file.ends_with(".mem") || d.file == fendra::manifestFilename) return kRecovered;
  // An unverified block whose entries were damaged into other keys.
  if (!d.verified && d.file.ends_with(".sst")) return kUnverified;
  *why = fmt::format("{} keys lost without an error, first {}", out.lost.size(), out.lost.front());
  return kFailure;
}

}  // namespace

int main(int argc, char** argv) {
  CheckFlags(argc, argv);
  const uint64_t cases = Flag(argc, argv, "cases", 3000);
  const uint64_t seed = Flag(argc, argv, "seed", std::random_device{}());
  const uint64_t timeout = Flag(argc, argv, "timeout", 60);
  const std::string root = StringFlag(argc, argv, "dir", "/tmp/damage_cycles");
  fs::remove_all(root);
  fs::create_directories(root);
  std::printf("damage_cycles: %llu cases, seed %llu, in %s\n",
              static_cast<unsigned long long>(cases), static_cast<unsigned long long>(seed),
              root.c_str());

  std::vector<Subject> subjects;
  for (const std::string& key : {std::string(), std::string("0123456789abcdef")}) {
    Subject s;
    s.dir = root + (key.empty() ? "/subject-plain" : "/subject-encrypted");
    auto l = fendra::testutil::MakeDamageSubject(s.dir, key);
    if (!l.ok()) {
      std::fprintf(stderr, "making the subject: %s\n", l.status().ToString().c_str());
      return 1;
    }
    s.layout = std::move(*l);
    subjects.push_back(std::move(s));
  }

  std::mt19937_64 rng(seed);
  std::map<int, uint64_t> counts;
  std::map<std::string, std::map<int, uint64_t>> byKind;
  const std::string caseDir = root + "/case";
  const std::string childLog = root + "/children.log";
  uint64_t unnamedShown = 0;
  auto start = std::chrono::steady_clock::now();
  for (uint64_t c = 0; c < cases; ++c) {
    const Subject& s = subjects[rng() % subjects.size()];
    fendra::testutil::CopyDir(s.dir, caseDir);
    Damage d = Apply(s, caseDir, rng);

    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      int log = ::open(childLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) ::dup2(log, 2);
      std::string why;
      int r = Classify(s, caseDir, d, &why);
      if (!why.empty()) {
        ssize_t n = ::write(pipeFds[1], why.data(), why.size());
        (void)n;
      }
      ::_exit(kExitBase + r);
    }
    ::close(pipeFds[1]);
    int status = 0;
    bool hung = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        hung = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string why;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) why.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);

    int result;
    if (hung) {
      result = kFailure;
      why = "hung";
    } else if (WIFSIGNALED(status)) {
      result = kFailure;
      why = fmt::format("died of signal {}", WTERMSIG(status));
    } else if (WEXITSTATUS(status) < kExitBase || WEXITSTATUS(status) > kExitBase + kFailure) {
      result = kFailure;
      why = fmt::format("exited with {} (a sanitizer report or a fatal check: see {})",
                        WEXITSTATUS(status), childLog);
    } else {
      result = WEXITSTATUS(status) - kExitBase;
    }
    std::string kind = fs::path(d.file).extension().string();
    if (kind.empty()) kind = d.file;
    ++counts[result];
    ++byKind[kind][result];
    if (result == kErrorUnnamed && ++unnamedShown <= 20) {
      std::printf("error not naming the file, case %llu: %s %s %s: %s\n",
                  static_cast<unsigned long long>(c),
                  s.layout.encryptionKey.empty() ? "plain" : "encrypted", d.file.c_str(),
                  d.what.c_str(), why.c_str());
    }
    if (result == kFailure) {
      std::printf("FAILURE case %llu: %s %s %s%s: %s\n", static_cast<unsigned long long>(c),
                  s.layout.encryptionKey.empty() ? "plain" : "encrypted", d.file.c_str(),
                  d.what.c_str(), d.verified ? "" : " (unverified)", why.c_str());
      fs::path keep = fs::path(root) / fmt::format("failure-{}", c);
      fs::remove_all(keep);
      fs::rename(caseDir, keep);
    }
    if ((c + 1) % 500 == 0) {
      std::printf("  %llu cases\n", static_cast<unsigned long long>(c + 1));
      std::fflush(stdout);
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("\n%llu cases in %.0f s (seed %llu)\n", static_cast<unsigned long long>(cases), secs,
              static_cast<unsigned long long>(seed));
  for (int r = kIntact; r <= kFailure; ++r) {
    std::printf("  %-32s %llu\n", kResultNames[r], static_cast<unsigned long long>(counts[r]));
  }
  std::printf("by file kind (intact/recovered/error/unnamed/unverified/known/FAILURE):\n");
  for (const auto& [kind, m] : byKind) {
    std::printf("  %-12s", kind.c_str());
    for (int r = kIntact; r <= kFailure; ++r) {
      auto it = m.find(r);
      std::printf(" %llu", static_cast<unsigned long long>(it == m.end() ? 0 : it->second));
    }
    std::printf("\n");
  }
  fs::remove_all(caseDir);
  return counts[kFailure] == 0 ? 0 : 1;
}
