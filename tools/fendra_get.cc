// fendra-get: prints the stored value of each key it is given.
//
//   fendra-get [-dir <directory>] <key>...
//
// Opens the engine directory (./db by default) read-only, so it never
// changes the data, and prints one line per key: the key, a space and the
// stored value (the collector's values end in a line feed already; other
// values get one). A key without a value is reported on standard error as
// "<key>: Key not found".
//
// A read-only open needs a directory that was closed in order: not one a
// running daemon holds (its lock is taken), nor one a killed daemon left
// (its log has an unfinished tail that only a read-write open cuts off:
// start the daemon on it once and stop it with SIGTERM, then read).
//
// Exit status: 0 when every key had a value, 1 when some had none, 2 for a
// bad command line or a directory that cannot be opened.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fendra/db.h"
#include "fendra/errors.h"
#include "fendra/item.h"
#include "fendra/logger.h"
#include "fendra/options.h"
#include "fendra/txn.h"

namespace {

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [-dir <directory>] <key>...\n", program);
  return 2;
}

void Write(FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "./db";
  std::vector<std::string> keys;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-dir" || a == "--dir") {
      if (++i == argc) return Usage(argv[0]);
      dir = argv[i];
    } else if (a.starts_with("-dir=") || a.starts_with("--dir=")) {
      dir = std::string(a.substr(a.find('=') + 1));
    } else if (a == "-h" || a == "-help" || a == "--help") {
      Usage(argv[0]);
      return 0;
    } else if (a == "--") {
      keys.insert(keys.end(), argv + i + 1, argv + argc);
      break;
    } else {
      keys.emplace_back(a);
    }
  }
  if (keys.empty()) return Usage(argv[0]);

  // Warnings and errors only: the engine's start-up lines would bury the values.
  fendra::Options opt = fendra::DefaultOptions(dir).WithReadOnly(true).WithLogger(
      fendra::defaultLogger(fendra::loggingLevel::WARNING));
  auto db = fendra::DB::Open(opt);
  if (!db.ok()) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), db.status().message().c_str());
    if (fendra::Is(db.status(), fendra::ErrTruncateNeeded)) {
      std::fprintf(stderr,
                   "the directory was not closed in order (a killed daemon): start the daemon on "
                   "it once and stop it with SIGTERM, then read again\n");
    }
    return 2;
  }
  int status = 0;
  fendra::Status err = (*db)->View([&](fendra::Txn* txn) {
    for (const std::string& key : keys) {
      auto item = txn->Get(key);
      fendra::StatusOr<std::string> value =
          item.ok() ? (*item)->ValueCopy() : fendra::StatusOr<std::string>(item.status());
      if (!value.ok()) {
        Write(stderr, key + ": " + value.status().message() + "\n");
        status = 1;
        continue;
      }
      std::string line = key + " " + *value;
      if (line.back() != '\n') line.push_back('\n');
      Write(stdout, line);
    }
    return fendra::OkStatus();
  });
  std::fflush(stdout);
  fendra::Status closeErr = (*db)->Close();
  if (!err.ok() || !closeErr.ok()) {
    std::fprintf(stderr, "%s\n", fendra::CombineErrors(err, closeErr).message().c_str());
    return 2;
  }
  return status;
}
