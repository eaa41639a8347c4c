/*
 * Tests the descriptor logger through pipes and the lazy formatting of logHandle with a counting
 * stub. Capture collects what one logger writes at a given level, and the level test matches that
 * text against a regular expression. The concurrency test lets several threads share one logger
 * and then checks the combined output line by line.
 */
#include "fendra/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

namespace fendra {
namespace {

// An argument that counts how often it is formatted.
struct Tracked {
  // A pointer, so that copies of the argument still count into the test's own variable.
  int* formatted;
};

}  // namespace
}  // namespace fendra

// The specialization has to be declared before the first call that formats a Tracked, and outside
// namespace fendra because the template belongs to fmt.
template <>
struct fmt::formatter<fendra::Tracked> : fmt::formatter<std::string_view> {
  auto format(const fendra::Tracked& t, fmt::format_context& ctx) const {
    ++*t.formatted;
    return fmt::formatter<std::string_view>::format("tracked", ctx);
  }
};

namespace fendra {
namespace {

// Reads what a logger at the given level writes for one call at each level.
std::string Capture(loggingLevel level) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The four short lines fit in the pipe's buffer, so they can be written before anyone reads. The
  // write end must be closed before the read loop, which would otherwise wait for more data
  // instead of seeing the end.
  auto log = newFdLogger(level, fds[1]);
  log->Debugf("d");
  log->Infof("i");
  // The message brings its own line feed; the expected pattern has a single one, so a doubled line
  // feed would fail the match.
  log->Warningf("w\n");
  log->Errorf("e");
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fds[0]);
  return out;
}

TEST(LoggerTest, LevelsAndLineFormat) {
  const std::string stamp = R"(fendra \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  struct Case {
    loggingLevel level;
    std::string pattern;
  };
  Case cases[] = {
      {loggingLevel::DEBUG,
       stamp + "DEBUG: d\n" + stamp + "INFO: i\n" + stamp + "WARNING: w\n" + stamp + "ERROR: e\n"},
      {loggingLevel::INFO, stamp + "INFO: i\n" + stamp + "WARNING: w\n" + stamp + "ERROR: e\n"},
      {loggingLevel::WARNING, stamp + "WARNING: w\n" + stamp + "ERROR: e\n"},
      {loggingLevel::ERROR, stamp + "ERROR: e\n"},
  };
  for (const auto& c : cases) {
    std::string got = Capture(c.level);
    EXPECT_TRUE(std::regex_match(got, std::regex(c.pattern))) << got;
    EXPECT_EQ(newFdLogger(c.level, STDERR_FILENO)->DebugEnabled(), c.level == loggingLevel::DEBUG);
  }
}

// A debug message is formatted only for a logger that writes it: its
// arguments' formatting is never reached otherwise.
TEST(LoggerTest, DebugMessagesAreFormattedOnlyWhenWritten) {
  struct Counting final : Logger {
    bool debug = false;
    int debugCalls = 0;
    void Errorf(std::string_view) override {}
    void Warningf(std::string_view) override {}
    void Infof(std::string_view) override {}
    void Debugf(std::string_view) override { ++debugCalls; }
    bool DebugEnabled() const override { return debug; }
  };
  auto counting = std::make_shared<Counting>();
  logHandle log(counting);
  int formatted = 0;
  log.Debugf("{}", Tracked{&formatted});
  EXPECT_EQ(counting->debugCalls, 0);
  EXPECT_EQ(formatted, 0);
  // The stub's answer is asked for on each call, so switching it on affects the same handle at
  // once.
  counting->debug = true;
  log.Debugf("{}", Tracked{&formatted});
  EXPECT_EQ(counting->debugCalls, 1);
  EXPECT_EQ(formatted, 1);
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto log = newFdLogger(loggingLevel::INFO, fds[1]);
  std::string out;
  // The reader must run alongside the writers: 800 lines of 235 bytes are 188000 bytes, more than
  // a default Linux pipe holds, so unread output would block them.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  });
  std::vector<std::thread> writers;
  const std::string body(200, 'x');
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log->Infof(std::to_string(t) + body);
    });
  }
  for (auto& w : writers) w.join();
  ::close(fds[1]);
  // Joining the reader makes its appends to out visible here; out has no lock of its own.
  reader.join();
  ::close(fds[0]);
  std::regex line(R"(fendra \S+ \S+ INFO: \dx{200})");
  size_t count = 0, start = 0;
  // Walks the output by line feeds; text after the last one would not be checked or counted.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
    ASSERT_TRUE(std::regex_match(out.substr(start, nl - start), line));
  }
  // 4 threads times 200 messages.
  EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace fendra
