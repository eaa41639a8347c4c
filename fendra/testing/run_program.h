// RunProgram: runs a built binary as a user would (no shell between) and
// captures what it printed, for the tests of command-line tools.
#pragma once

#include <string>
#include <vector>

namespace fendra::testutil {

struct programResult {
  int status = -1;  // the exit status, or -1 when a signal ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs binary with args and waits for it. Standard error goes through an
// unnamed temporary file, so that neither stream can fill while the other
// is read.
programResult RunProgram(const std::string& binary, const std::vector<std::string>& args);

}  // namespace fendra::testutil
