/*
 * Checks FlagSet from the outside: the listing it prints, the values it stores, and the exact text
 * it writes when it refuses a command line. Most tests build a Fixture, whose flags store into its
 * own members and whose output goes to a string stream, so nothing reaches standard error. The
 * parse tests are tables of argument lists, with a new Fixture for each row because parse() does
 * not put targets back to their defaults.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "common/error.h"

namespace common {
namespace {

// A flag set like the daemon's, with one of each kind.
struct Fixture {
  std::string socket, runtimeSocket;
  bool guard = false, verbose = false;
  long tries = 0;
  std::ostringstream out;
  FlagSet flags{"zund-vpn-runtimed"};

  // The flags keep pointers to this object's members, so a Fixture is used where it was built and
  // not copied or moved. They are defined out of alphabetical order, which lets the listing show
  // that it sorts.
  Fixture() {
    flags.stringFlag("socket", &socket, "/run/zund-vpn-runtime/api.sock", "Unix API socket");
    flags.stringFlag("runtime-socket", &runtimeSocket, "", "Privileged runtime Unix socket");
    flags.boolFlag("guard", &guard, false, "Install startup deny guard and exit");
    flags.boolFlag("v", &verbose, false, "verbose");
    flags.intFlag("n", &tries, 5, "count of `tries`");
    flags.setOutput(&out);
  }
};

// Covers the layout rules in one listing: "-v" is short enough to share a line with its text, "-n"
// takes its value name from the back quotes, and the string flags fall back to "string". Only
// socket and n show a default, since the others are empty or false.
const char* const kUsage =
    "Usage of zund-vpn-runtimed:\n"
    "  -guard\n"
    "    \tInstall startup deny guard and exit\n"
    "  -n tries\n"
    "    \tcount of tries (default 5)\n"
    "  -runtime-socket string\n"
    "    \tPrivileged runtime Unix socket\n"
    "  -socket string\n"
    "    \tUnix API socket (default \"/run/zund-vpn-runtime/api.sock\")\n"
    "  -v\tverbose\n";

TEST(Flags, UsageListsFlagsAsGoDoes) {
  Fixture f;
  EXPECT_EQ(f.flags.usage(), kUsage);
  EXPECT_EQ(f.socket, "/run/zund-vpn-runtime/api.sock");  // defaults set at definition
  EXPECT_EQ(f.tries, 5);

  // Covers what the Fixture does not: no program name, a boolean that defaults to true, a usage
  // text of two lines and a default with a quote in it to escape. "x" is defined first but listed
  // after "q".
  bool on = false;
  std::string s;
  FlagSet other("");
  other.boolFlag("x", &on, true, "two\nlines");
  other.stringFlag("q", &s, "a\"b", "quoted");
  EXPECT_EQ(other.usage(),
            "Usage:\n"
            "  -q string\n"
            "    \tquoted (default \"a\\\"b\")\n"
            "  -x\ttwo\n"
            "    \tlines (default true)\n");
}

// Each row gives the complete state expected after a successful parse, so a flag that changes a
// variable it should not touch is noticed too.
TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string socket;
    bool guard;
    long tries;
    std::vector<std::string> positional;
  };
  const std::string def = "/run/zund-vpn-runtime/api.sock";
  const Case cases[] = {
      {{}, def, false, 5, {}},
      {{"-socket", "/tmp/s"}, "/tmp/s", false, 5, {}},
      {{"-socket=/tmp/s"}, "/tmp/s", false, 5, {}},
      {{"--socket", "/tmp/s"}, "/tmp/s", false, 5, {}},
      {{"--socket=/tmp/s"}, "/tmp/s", false, 5, {}},
      {{"-socket=a=b"}, "a=b", false, 5, {}},
      {{"-socket="}, "", false, 5, {}},
      {{"-socket", "-guard"}, "-guard", false, 5, {}},  // a value may look like a flag
      {{"-guard"}, def, true, 5, {}},
      {{"--guard"}, def, true, 5, {}},
      {{"-guard=true"}, def, true, 5, {}},
      {{"-guard=T"}, def, true, 5, {}},
      {{"-guard=1"}, def, true, 5, {}},
      {{"-guard", "-guard=false"}, def, false, 5, {}},
      {{"-guard=0"}, def, false, 5, {}},
      {{"-guard", "false"}, def, true, 5, {"false"}},  // a boolean takes no next argument
      {{"-guard", "x", "-n", "7"}, def, true, 5, {"x", "-n", "7"}},
      {{"--", "-guard"}, def, false, 5, {"-guard"}},
      {{"-guard", "--", "--"}, def, true, 5, {"--"}},
      {{"-", "-guard"}, def, false, 5, {"-", "-guard"}},
      {{"", "-guard"}, def, false, 5, {"", "-guard"}},
      {{"x", "-h"}, def, false, 5, {"x", "-h"}},
      {{"-n", "7"}, def, false, 7, {}},
      {{"-n=1", "-n=2"}, def, false, 2, {}},
      {{"-n=-7"}, def, false, -7, {}},
      {{"-n=+7"}, def, false, 7, {}},
      {{"-n=0x1F"}, def, false, 31, {}},
      {{"-n=010"}, def, false, 8, {}},
      {{"-n=0o17"}, def, false, 15, {}},
      {{"-n=0b101"}, def, false, 5, {}},
      {{"-n=1_000"}, def, false, 1000, {}},
      {{"-n=0x_ff"}, def, false, 255, {}},
      {{"-n=0"}, def, false, 0, {}},
      {{"-n=-9223372036854775808"}, def, false, std::numeric_limits<long>::min(), {}},
      {{"-n", "-3"}, def, false, -3, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string joined;
    // Brackets around each argument keep empty ones and the borders between them visible in a
    // failure message.
    for (const auto& a : c.args) joined += "[" + a + "]";
    // A failed parse ends the whole test here, as the values compared below would mean nothing;
    // the output in the message tells why it was refused.
    ASSERT_TRUE(f.flags.parse(c.args)) << joined << "\n" << f.out.str();
    EXPECT_FALSE(f.flags.helpRequested());
    EXPECT_EQ(f.socket, c.socket) << joined;
    EXPECT_EQ(f.guard, c.guard) << joined;
    EXPECT_EQ(f.tries, c.tries) << joined;
    EXPECT_EQ(f.flags.positional(), c.positional) << joined;
    // A successful parse must write nothing at all.
    EXPECT_EQ(f.out.str(), "") << joined;
  }
}

// The rows cover the ways parse() can refuse: an unknown name, a missing value, a value its setter
// rejects and bad dash syntax. In the reported name the dashes are reduced to one, so "--x=1" is
// shown as "-x", while a syntax error repeats the argument in full.
TEST(Flags, BadCommandLinesPrintGoErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-guard", "-Guard"}, "flag provided but not defined: -Guard"},
      {{"-socket"}, "flag needs an argument: -socket"},
      {{"-guard=maybe"}, "invalid boolean value \"maybe\" for -guard: parse error"},
      {{"-guard="}, "invalid boolean value \"\" for -guard: parse error"},
      {{"-guard=yes"}, "invalid boolean value \"yes\" for -guard: parse error"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n=0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n=09"}, "invalid value \"09\" for flag -n: parse error"},
      {{"-n=1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n=_1"}, "invalid value \"_1\" for flag -n: parse error"},
      {{"-n=1_"}, "invalid value \"1_\" for flag -n: parse error"},
      {{"-n=1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n= 1"}, "invalid value \" 1\" for flag -n: parse error"},
      {{"-n=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-n=a\tb"}, "invalid value \"a\\tb\" for flag -n: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_FALSE(f.flags.parse(c.args)) << c.error;
    // This is what tells an error from a help request, as parse() returns false for both.
    EXPECT_FALSE(f.flags.helpRequested()) << c.error;
    // The comparison is exact: one error line, then the full usage, and nothing else.
    EXPECT_EQ(f.out.str(), c.error + "\n" + kUsage);
  }
}

TEST(Flags, HelpPrintsUsageOnly) {
  // "-h=1" counts as help because the value is cut off before the name is looked up. In the last
  // row parsing stops at "-h", so the undefined "-x" after it is never reported.
  const std::vector<std::vector<std::string>> cases = {{"-h"},  {"-help"}, {"--help"},
                                                       {"--h"}, {"-h=1"},  {"-guard", "-h", "-x"}};
  for (const auto& args : cases) {
    Fixture f;
    EXPECT_FALSE(f.flags.parse(args)) << args.front();
    EXPECT_TRUE(f.flags.helpRequested()) << args.front();
    EXPECT_EQ(f.out.str(), kUsage);
  }
}

// A program that defines "h" itself gets an ordinary boolean: the variable is set, parsing
// succeeds and no usage is written.
TEST(Flags, DefinedHelpFlagWins) {
  bool h = false;
  FlagSet flags("p");
  flags.boolFlag("h", &h, false, "human");
  std::ostringstream out;
  flags.setOutput(&out);
  EXPECT_TRUE(flags.parse({"-h"}));
  EXPECT_TRUE(h);
  EXPECT_FALSE(flags.helpRequested());
  EXPECT_EQ(out.str(), "");
}

// The name alone decides: a second definition throws even though it has another target.
TEST(Flags, RedefinitionThrows) {
  std::string a, b;
  FlagSet flags("p");
  flags.stringFlag("a", &a, "", "");
  EXPECT_THROW(flags.stringFlag("a", &b, "", ""), Error);
}

}  // namespace
}  // namespace common
