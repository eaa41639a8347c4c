/*
 * Checks the flag grammar purely through ParseFlags and Usage, with no daemon started. Tables of
 * argument lists are parsed row by row: accepted rows compare the resulting flags, refused rows
 * compare the whole message. Messages and usage text are matched exactly, so rewording either one
 * in the parser means editing the strings here as well.
 */
#include "server/cmd/core/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace trelvin::cmd {
namespace {

using Outcome = ParseResult::Outcome;

TEST(FlagsTest, Accepted) {
  struct Case {
    std::vector<std::string_view> args;
    int64_t pid;
    std::string portFile;
    // Rows that leave out the fourth member expect the queued default, so they also check that
    // other flags do not disturb ack.
    AckLevel ack = AckLevel::kQueued;
  };
  // The lowest pid, -9223372036854775808, has a magnitude one above INT64_MAX, so a parser that
  // reads the digits as a positive int64_t and then negates would fail that row.
  const Case cases[] = {
      {{}, 0, "port.txt"},
      {{"-ack", "stored"}, 0, "port.txt", AckLevel::kStored},
      {{"--ack=synced", "-pid=5"}, 5, "port.txt", AckLevel::kSynced},
      {{"-ack=stored", "-ack", "queued"}, 0, "port.txt", AckLevel::kQueued},
      {{"-pid", "4242"}, 4242, "port.txt"},
      {{"--pid=4242", "--port-file", "/tmp/p.txt"}, 4242, "/tmp/p.txt"},
      {{"-port-file=a=b.txt"}, 0, "a=b.txt"},
      {{"-pid", "-7"}, -7, "port.txt"},  // the value is the next argument, dash or not
      {{"-pid=+12"}, 12, "port.txt"},
      {{"-pid=-9223372036854775808"}, INT64_MIN, "port.txt"},
      {{"-pid", "1", "-pid", "2"}, 2, "port.txt"},  // the last one wins
      {{"-port-file", "-pid"}, 0, "-pid"},
      {{"-port-file="}, 0, ""},
      {{"-pid", "3", "extra", "-nope"}, 3, "port.txt"},  // parsing stops at "extra"
      {{"-pid", "3", "-", "-nope"}, 3, "port.txt"},      // "-" is not a flag
      {{"--", "-nope"}, 0, "port.txt"},                  // "--" ends parsing
  };
  for (const Case& c : cases) {
    ParseResult r = ParseFlags(c.args);
    // The flags mean something only for kRun, so a wrong outcome ends the test here and prints the
    // parser's message.
    ASSERT_EQ(r.outcome, Outcome::kRun) << r.message;
    EXPECT_EQ(r.flags.pid, c.pid);
    EXPECT_EQ(r.flags.portFile, c.portFile);
    EXPECT_EQ(r.flags.ack, c.ack);
  }
}

TEST(FlagsTest, Help) {
  for (std::string_view h : {"-h", "--h", "-help", "--help", "-h=1"}) {
    // The unknown -nope after the help flag would give kError if parsing went on, so kHelp shows
    // that it stops at the help flag.
    std::vector<std::string_view> args{"-pid", "1", h, "-nope"};
    EXPECT_EQ(ParseFlags(args).outcome, Outcome::kHelp) << h;
  }
}

TEST(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // Messages name a flag with one dash and without its value, so --x=2 is reported as -x, while
  // bad syntax echoes the argument as written.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--pid=1", "--x=2"}, "flag provided but not defined: -x"},
      {{"---pid"}, "bad flag syntax: ---pid"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-pid"}, "flag needs an argument: -pid"},
      {{"--port-file"}, "flag needs an argument: -port-file"},
      {{"-pid", "abc"}, "invalid value \"abc\" for flag -pid: parse error"},
      {{"-pid="}, "invalid value \"\" for flag -pid: parse error"},
      {{"-pid", "12x"}, "invalid value \"12x\" for flag -pid: parse error"},
      {{"-pid", "1.5"}, "invalid value \"1.5\" for flag -pid: parse error"},
      {{"-pid", "-"}, "invalid value \"-\" for flag -pid: parse error"},
      {{"-pid", " 1"}, "invalid value \" 1\" for flag -pid: parse error"},
      {{"-pid=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -pid: value out of range"},
      {{"-pid=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -pid: value out of range"},
      {{"-ack", "sync"}, "invalid value \"sync\" for flag -ack: must be queued, stored or synced"},
      {{"-ack="}, "invalid value \"\" for flag -ack: must be queued, stored or synced"},
      {{"--ack=STORED"},
       "invalid value \"STORED\" for flag -ack: must be queued, stored or synced"},
      {{"-ack"}, "flag needs an argument: -ack"},
  };
  for (const Case& c : cases) {
    ParseResult r = ParseFlags(c.args);
    EXPECT_EQ(r.outcome, Outcome::kError) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(FlagsTest, Usage) {
  // Flags appear in name order, and pid's default of 0 is not printed.
  EXPECT_EQ(Usage("core"),
            "Usage of core:\n"
            "  -ack string\n"
            "    \twhen Upload answers \"ok\": queued (pairs queued, written within 5 s), stored\n"
            "    \t(written into the engine: survives a kill of the daemon) or synced (also synced\n"
            "    \tto disk: survives a power cut) (default \"queued\")\n"
            "  -pid int\n"
            "    \tThe parent pid\n"
            "  -port-file string\n"
            "    \tfile to write resolved address (default \"port.txt\")\n");
}

}  // namespace
}  // namespace trelvin::cmd
