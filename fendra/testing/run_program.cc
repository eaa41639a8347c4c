/*
 * Runs a program in a forked child and collects its exit status and both output streams. Standard
 * output comes through a pipe that is drained before the child is waited for; standard error is
 * read back from the temporary file once the child has ended. If the setup fails before the child
 * exists, the result keeps its defaults: status -1 and empty strings.
 */
#include "fendra/testing/run_program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace fendra::testutil {

programResult RunProgram(const std::string& binary, const std::vector<std::string>& args) {
  programResult r;
  std::FILE* errFile = std::tmpfile();
  if (errFile == nullptr) return r;
  int out[2];
  if (::pipe(out) != 0) {
    std::fclose(errFile);
    return r;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    std::fclose(errFile);
    return r;  // status -1: nothing ran
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(::fileno(errFile), STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[4096];
  // The loop ends at end of file, which comes only once no write end is open, hence the parent's
  // own close above.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    r.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  // A binary that could not be executed shows up here as 127.
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  // The child wrote through the same open file description, which left the shared offset at the
  // end.
  std::rewind(errFile);
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, errFile)) > 0;) r.err.append(buf, n);
  std::fclose(errFile);
  return r;
}

}  // namespace fendra::testutil
