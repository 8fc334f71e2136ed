/*
 * Runs parseOptions over a table of argument lists, then pins the usage text as a whole. Rows
 * share no state, since each gets a fresh ParseResult. A row that lets the launcher go on is
 * judged by its options, and one that ends it by its error text.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace {

// One command line with its expected outcome; `args` leaves out argument zero, as parseOptions
// expects.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string root;
  bool setupOnly, selfTest, version;
  // For help this is the usage heading, as no message comes before it.
  std::string message;  // first line of the error text
};

TEST(Options, Table) {
  // Only runtime-root takes its value from the next argument, even one like "-version" or "--". A
  // switch takes a value only after "=", so in "-setup-only false" the word false is a non-option
  // that ends parsing with the switch on. When an option repeats, the last one wins. Arguments
  // past the stopping point are not looked at, which is why "-nope" raises no error after "x",
  // "-", "--" or "-help=1".
  const Case cases[] = {
      {{}, -1, "", false, false, false, ""},
      {{"-setup-only"}, -1, "", true, false, false, ""},
      {{"--self-test"}, -1, "", false, true, false, ""},
      {{"-runtime-root", "/r"}, -1, "/r", false, false, false, ""},
      {{"--runtime-root=/r=s"}, -1, "/r=s", false, false, false, ""},
      {{"-runtime-root", "-version"}, -1, "-version", false, false, false, ""},
      {{"-runtime-root", "--"}, -1, "--", false, false, false, ""},
      {{"-runtime-root="}, -1, "", false, false, false, ""},
      {{"-runtime-root=/a", "-runtime-root=/b"}, -1, "/b", false, false, false, ""},
      {{"-setup-only", "false"}, -1, "", true, false, false, ""},
      {{"-setup-only=false"}, -1, "", false, false, false, ""},
      {{"-setup-only", "-setup-only=0"}, -1, "", false, false, false, ""},
      {{"-version=T", "-self-test=TRUE"}, -1, "", false, true, true, ""},
      {{"-version=True", "-setup-only=t", "-self-test=1"}, -1, "", true, true, true, ""},
      {{"-version=F"}, -1, "", false, false, false, ""},
      {{"x", "-nope"}, -1, "", false, false, false, ""},
      {{"-", "-nope"}, -1, "", false, false, false, ""},
      {{"--", "-nope"}, -1, "", false, false, false, ""},
      {{"-version", "--", "-self-test"}, -1, "", false, false, true, ""},
      {{"-version", "-nope"}, 2, "", false, false, true, "flag provided but not defined: -nope"},
      {{"--nope=1"}, 2, "", false, false, false, "flag provided but not defined: -nope"},
      {{"-runtime-root"}, 2, "", false, false, false, "flag needs an argument: -runtime-root"},
      {{"-version=yes"}, 2, "", false, false, false,
       "invalid boolean value \"yes\" for -version: parse error"},
      {{"-setup-only="}, 2, "", false, false, false,
       "invalid boolean value \"\" for -setup-only: parse error"},
      {{"-self-test=a\"b\n\xff"}, 2, "", false, false, false,
       "invalid boolean value \"a\\\"b\\n\\xff\" for -self-test: parse error"},
      {{"---version"}, 2, "", false, false, false, "bad flag syntax: ---version"},
      {{"-=x"}, 2, "", false, false, false, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "", false, false, false, "bad flag syntax: --=x"},
      {{"-h"}, 0, "", false, false, false, "Usage of prog:"},
      {{"--help"}, 0, "", false, false, false, "Usage of prog:"},
      {{"-help=1", "-nope"}, 0, "", false, false, false, "Usage of prog:"},
      {{"-H"}, 2, "", false, false, false, "flag provided but not defined: -H"},
  };
  for (const Case& c : cases) {
    // Brackets keep the borders between arguments visible in a failure, as in [-runtime-root][--].
    std::string label;
    for (const std::string& arg : c.args) label += "[" + arg + "]";
    SCOPED_TRACE(label);
    ParseResult result = parseOptions("prog", c.args);
    EXPECT_EQ(result.exitStatus, c.status);
    // Options read before an error or help stay in the result, but are not compared for those
    // rows.
    if (c.status == -1) {
      EXPECT_EQ(result.errorText, "");
      EXPECT_EQ(result.options.runtimeRoot, c.root);
      EXPECT_EQ(result.options.setupOnly, c.setupOnly);
      EXPECT_EQ(result.options.selfTest, c.selfTest);
      EXPECT_EQ(result.options.version, c.version);
    } else {
      // Cutting at the first line feed works even for the value that contains one, because the
      // message shows it escaped as a backslash and n.
      EXPECT_EQ(result.errorText.substr(0, result.errorText.find('\n')), c.message);
      EXPECT_TRUE(result.errorText.ends_with(usageText("prog")));
    }
  }
}

TEST(Options, UsageText) {
  EXPECT_EQ(usageText("./q"),
            "Usage of ./q:\n"
            "  -runtime-root string\n    \tApp data location (testing)\n"
            "  -self-test\n    \tVerify desktop controls\n"
            "  -setup-only\n    \tPrepare runtime without opening the app\n"
            "  -version\n    \tShow version\n");
}

}  // namespace
