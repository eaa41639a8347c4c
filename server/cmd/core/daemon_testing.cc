/*
 * Runs the real daemon binary as a child process and lets tests observe it through its log files,
 * exit status and health service. The constructor forks and execs with both outputs sent to files;
 * WaitForStderr polls the error file until a text appears or the child ends. The first successful
 * waitpid stores the result in status_, and while that is -1 the child counts as not yet reaped.
 * The functions at the end separate the daemon's own log lines from the engine's.
 */
#include "server/cmd/core/daemon_testing.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace trelvin::daemon_testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/core_test.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  path_ = tmpl;
  fs::create_directory(work());
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures there instead of throwing a filesystem error
  // out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Daemon::Daemon(const TempDir& dir, const std::vector<std::string>& args,
               const std::function<void()>& beforeExec)
    : dir_(dir.path()) {
  // Everything the child needs is prepared before fork: it must not allocate.
  std::vector<std::string> argvStrings{CORE_BINARY};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argvStrings, which must not change from here until exec.
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string work = dir.work();
  const std::string out = dir_ + "/stdout.log";
  const std::string err = dir_ + "/stderr.log";

  // The output files are made afresh before fork, so that nothing an
  // earlier daemon in the same directory wrote is mistaken for this one's.
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    // dup2 copies lack the close-on-exec flag, so descriptors 1 and 2 survive exec while o and e
    // do not. Exit status 120 means this setup failed, 121 that exec did. _exit avoids flushing
    // stream buffers copied from the parent.
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(work.c_str()) != 0) {
      ::_exit(120);
    }
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    // Runs after chdir, so relative paths in the callback refer to the work directory.
    if (beforeExec) beforeExec();
    ::execv(argv[0], argv.data());
    ::_exit(121);
  }
  if (o >= 0) ::close(o);
  if (e >= 0) ::close(e);
}

Daemon::~Daemon() {
  // Killed and reaped first, so that the log read below is final. A daemon that logged a TCP
  // address matches nothing and leaves no socket to remove.
  Kill();
  // The daemon leaves its socket file behind when killed; tidy /tmp.
  std::smatch m;
  const std::string log = Stderr();
  if (std::regex_search(log, m,
                        std::regex(R"(server listening at address=(/tmp/trelvin-\S+\.sock))"))) {
    ::unlink(m[1].str().c_str());
  }
}

bool Daemon::WaitForStderr(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Looks every 10 ms for up to 60 seconds; a daemon that hangs makes this return false.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    if (status_ != -1) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A normal exit gives its code, a signal 128 plus its number: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Looks once more, because the daemon may have written the text after the last look and
      // before it ended.
      return Stderr().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Daemon::Wait() {
  // A child can be reaped once only, so later calls return the stored status.
  if (status_ == -1 && pid_ > 0) {
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return status_;
}

void Daemon::Kill() {
  // Once reaped, the pid may belong to another process, so no signal is sent. The test for a
  // positive pid also matters after a failed fork: kill with -1 would signal every process it may
  // reach.
  if (status_ == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

void Daemon::Signal(int sig) {
  if (status_ == -1 && pid_ > 0) ::kill(pid_, sig);
}

std::string Daemon::Stdout() const { return ReadFile(dir_ + "/stdout.log"); }
std::string Daemon::Stderr() const { return ReadFile(dir_ + "/stderr.log"); }

std::unique_ptr<grpc::health::v1::Health::Stub> HealthStub(const std::string& target) {
  return grpc::health::v1::Health::NewStub(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

namespace {

const std::regex& EngineLine() {
  static const std::regex line(
      R"(fendra \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (ERROR|WARNING|INFO|DEBUG): .*)");
  return line;
}

}  // namespace

// An engine message may span several lines (the levels' summary): the
// lines after an engine line that are not collector lines continue it.
std::string FirstForeignLine(const std::string& text) {
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (INFO|ERROR) \S.*)");
  std::istringstream in(text);
  std::string l;
  bool inEngine = false;
  while (std::getline(in, l)) {
    if (std::regex_match(l, EngineLine())) {
      inEngine = true;
    } else if (std::regex_match(l, line)) {
      inEngine = false;
    } else if (!inEngine) {
      return l.empty() ? "(empty line)" : l;
    }
  }
  return "";
}

std::string CollectorLines(const std::string& text) {
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (INFO|ERROR) \S.*)");
  std::istringstream in(text);
  std::string l, out;
  bool inEngine = false;
  while (std::getline(in, l)) {
    if (std::regex_match(l, EngineLine())) {
      inEngine = true;
      continue;
    }
    // A collector line ends the engine message. Lines that are neither kind are kept unless they
    // follow an engine line, so an exact comparison in a test still notices them.
    if (std::regex_match(l, line)) inEngine = false;
    if (inEngine) continue;
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace trelvin::daemon_testing
