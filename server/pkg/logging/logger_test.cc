/*
 * Checks the logger from single values up to concurrent lines. The quoting test calls
 * AppendTextValue directly, the two format tests compare the result of FormatLine, and the last
 * test sends real lines through a pipe and takes them apart again.
 */
#include "server/pkg/logging/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

namespace trelvin::logging {
namespace {

TEST(LoggerTest, AttributeQuoting) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/tmp/trelvin-4242-4243.sock", "/tmp/trelvin-4242-4243.sock"},
      {"127.0.0.1:18830", "127.0.0.1:18830"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say\"x", "\"say\\\"x\""},
      {"back\\slash", "back\\slash"},  // a backslash alone stays bare
      {"\\", "\\"},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\x7f", "\"\\x7f\""},
      {"c1\xC2\x85", "\"c1\\u0085\""},
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},
      {"ls\xE2\x80\xA8", "\"ls\\u2028\""},
      {"zw\xE2\x80\x8B", "\"zw\\u200b\""},    // format character
      {"pua\xEE\x80\x80", "\"pua\\ue000\""},  // private use
      {"bad\xFF", "\"bad\\xff\""},
      {"a b\\c", "\"a b\\\\c\""},  // quoted for the space; the backslash is then escaped
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    std::string got;
    AppendTextValue(&got, c.in);
    EXPECT_EQ(got, c.out) << c.in;
  }
}

TEST(LoggerTest, LineFormat) {
  // Must stay a named variable: the attribute built from it keeps only a view of its text, which
  // FormatLine reads later.
  fendra::Status err = fendra::Status::Error("open /x: No such file or directory");
  const Attr attrs[] = {{"address", "/tmp/s.sock"},
                        {"port", 18830},
                        {"count", size_t{7}},
                        {"n", int64_t{-3}},
                        {"error", err}};
  std::string line = FormatLine(Level::INFO, "server listening at", attrs, std::time(nullptr));
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO server listening at )"
                       R"(address=/tmp/s.sock port=18830 count=7 n=-3 )"
                       R"(error="open /x: No such file or directory"\n)")))
      << line;
  line = FormatLine(Level::ERROR, "collector: Upload: queue full", {}, std::time(nullptr));
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ERROR collector: Upload: queue full\n)")))
      << line;
}

TEST(LoggerTest, LocalDateAndTime) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 18;
  tm.tm_min = 40;
  tm.tm_sec = 1;
  // Lets mktime work out daylight saving; FormatLine then converts back in the same zone, so the
  // expected text does not depend on the machine's zone.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  EXPECT_EQ(FormatLine(Level::INFO, "m", {}, t), "2026/12/14 18:40:01 INFO m\n");
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string out;
  // Has to drain the pipe while the writers run: 200 lines of over 10000 bytes would fill it and
  // block them.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  });
  {
    Logger log(fds[1]);
    // Lines longer than the pipe's atomic write size, so that only the
    // logger's own serialisation keeps them whole.
    const std::string big(10000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&log, &big, t] {
        for (int i = 0; i < 50; ++i) log.Info("m", {{"t", t}, {"v", big}});
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  // The reader's loop ends when read returns 0, which needs the write end closed first; out may be
  // examined only after this join.
  reader.join();
  ::close(fds[0]);
  const std::regex head(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO m t=[0-3] v=)");
  const std::string tail(10000, 'x');
  size_t lines = 0, start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    std::string line = out.substr(start, nl - start);
    // Keeps the unsigned subtraction below from wrapping on a short line.
    ASSERT_GT(line.size(), tail.size()) << "line " << lines;
    const size_t cut = line.size() - tail.size();
    ASSERT_TRUE(std::regex_match(line.substr(0, cut), head)) << "line " << lines;
    ASSERT_EQ(line.substr(cut), tail) << "line " << lines;
  }
  // start lies just past the last line feed, so equality means no partial line is left over.
  EXPECT_EQ(start, out.size());
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace trelvin::logging
