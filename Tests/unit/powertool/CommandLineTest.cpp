// orvale-power's arguments and texts.
#include <cerrno>
#include <gtest/gtest.h>

#include "CommandLine.h"
#include "orvale_config.h"

namespace orvale::cli {
namespace {

using Arguments = std::vector<std::string>;

// The table holds the complete result expected of each command line, so a field filled by mistake
// fails too. For instance, keep --reason x --help must come back as help with an empty reason: the
// option already read is dropped. hold is a second spelling of keep and yields the same command
// value.
TEST(CommandLineTest, CommandsThatParse) {
  const struct {
    Arguments arguments;
    Invocation::Command command;
    std::string reason;
    // Percent of battery charge. Rows whose command takes no floor expect 0, which pins that
    // parsing leaves the field at zero there. 5 and 90 are the two ends of the accepted range.
    std::int64_t floor;
    // A double, since 90.5 is accepted while a fractional floor is not. The rows with 60 and 43200
    // stand on the limits, so both ends are inclusive.
    double seconds;
    bool json;
  } cases[] = {
      {{"help"}, Invocation::help, "", 0, 0, false},
      {{"--help"}, Invocation::help, "", 0, 0, false},
      {{"-h"}, Invocation::help, "", 0, 0, false},
      {{"--version"}, Invocation::version, "", 0, 0, false},
      {{"keep", "watching a film", "20", "3600"}, Invocation::keep, "watching a film", 20, 3600, false},
      {{"hold", "x", "5", "60"}, Invocation::keep, "x", 5, 60, false},
      {{"keep", "Präsentation – 🎬", "90", "43200"}, Invocation::keep, "Präsentation – 🎬", 90, 43200, false},
      {{"keep", "x", "20", "90.5"}, Invocation::keep, "x", 20, 90.5, false},
      {{"release"}, Invocation::release, "", 0, 0, false},
      {{"heartbeat"}, Invocation::heartbeat, "", 0, 0, false},
      {{"status"}, Invocation::status, "", 0, 0, false},
      {{"status", "--json"}, Invocation::status, "", 0, 0, true},
      // COMMAND --help is help, for keep also among its options.
      {{"keep", "--help"}, Invocation::help, "", 0, 0, false},
      {{"hold", "-h"}, Invocation::help, "", 0, 0, false},
      {{"keep", "--reason", "x", "--help"}, Invocation::help, "", 0, 0, false},
      {{"release", "--help"}, Invocation::help, "", 0, 0, false},
      {{"status", "--help"}, Invocation::help, "", 0, 0, false},
      {{"heartbeat", "-h"}, Invocation::help, "", 0, 0, false},
  };
  for (const auto& c : cases) {
    // The result is a variant: an Invocation on success, otherwise the error text as a string. The
    // two tests that follow this one read it the same way.
    auto parsed = parseArguments(c.arguments);
    // This must stop the test, because std::get below throws when the variant holds the error. The
    // streamed std::get of the string is evaluated on failure alone, so it does not throw for a
    // row that parsed.
    ASSERT_TRUE(std::holds_alternative<Invocation>(parsed))
        << c.arguments[0] << ": " << std::get<std::string>(parsed);
    const auto& invocation = std::get<Invocation>(parsed);
    // Indexing the first argument needs a row that is not empty, which holds for this table; a row
    // with no arguments belongs to the error test.
    EXPECT_EQ(invocation.command, c.command) << c.arguments[0];
    EXPECT_EQ(invocation.reason, c.reason) << c.arguments[0];
    EXPECT_EQ(invocation.batteryFloor, c.floor) << c.arguments[0];
    // Exact comparison of doubles works because 90.5 and whole numbers of this size have exact
    // binary forms. A row such as 90.1 would rely on both sides being converted alike.
    EXPECT_EQ(invocation.maxSeconds, c.seconds) << c.arguments[0];
    EXPECT_EQ(invocation.json, c.json) << c.arguments[0];
  }
}

// Each error names what is wrong: the command, or the argument and its range.
TEST(CommandLineTest, UsageErrorsNameTheWrongArgument) {
  // One byte more than the limit, the shortest text that is refused. The expected message spells
  // out 3001 and 3000, so changing the constant means changing that row as well.
  const std::string longReason(kLongestReason + 1, 'a');
  const struct {
    // The first row is empty, so the failure message below shows the expected error and does not
    // index into the arguments.
    Arguments arguments;
    // Compared as a whole, quotes and ranges included. The texts repeat the command as typed,
    // hence separate rows for keep and hold. 59.9 is refused, so the lower limit applies before
    // any rounding, and 1e3 is refused although 1000 would be in range: exponents are not read as
    // numbers here.
    std::string error;
  } cases[] = {
      {{}, "no command given"},
      {{"pause"}, "unknown command 'pause'"},
      {{"KEEP", "x", "20", "600"}, "unknown command 'KEEP'"},
      {{"help", "keep"}, "help takes no arguments"},
      {{"--version", "status"}, "--version takes no arguments"},
      {{"version"}, "unknown command 'version'"},
      {{"keep", "x", "20"}, "keep takes REASON FLOOR MAX-SECONDS, e.g. keep \"watching a film\" 20 3600, or [--reason TEXT] [--floor N] [--max SECONDS] -- COMMAND [ARG...]"},
      {{"hold", "x", "20", "600", "more"}, "hold takes REASON FLOOR MAX-SECONDS, e.g. hold \"watching a film\" 20 3600, or [--reason TEXT] [--floor N] [--max SECONDS] -- COMMAND [ARG...]"},
      {{"keep", "--floor", "4", "--", "make"}, "FLOOR must be a whole percentage from 5 to 90, not '4'"},
      {{"keep", "--max", "59", "--", "make"}, "MAX-SECONDS must be a number of seconds from 60 to 43200 (12 hours), not '59'"},
      {{"keep", "--reason", "", "--", "make"}, "REASON is empty; say why the machine stays awake"},
      {{"keep", "--reason"}, "keep: --reason needs a value"},
      {{"keep", "--floor", "20"}, "keep: say why with --reason TEXT"},
      {{"keep", "--"}, "keep: -- must be followed by a COMMAND to run"},
      {{"keep", "--reason", "x", "--"}, "keep: -- must be followed by a COMMAND to run"},
      {{"keep", "--wait", "--", "make"}, "keep: unknown option '--wait' (options: --reason TEXT, --floor N, --max SECONDS, then -- COMMAND)"},
      {{"keep", "", "20", "600"}, "REASON is empty; say why the machine stays awake"},
      {{"keep", "caf\xe9", "20", "600"}, "REASON is not valid UTF-8 text"},
      {{"keep", "\xed\xa0\x80", "20", "600"}, "REASON is not valid UTF-8 text"},  // a surrogate
      {{"keep", longReason, "20", "600"}, "REASON is too long: 3001 bytes, at most 3000"},
      {{"keep", "x", "twenty", "600"}, "FLOOR must be a whole percentage from 5 to 90, not 'twenty'"},
      {{"keep", "x", "4", "600"}, "FLOOR must be a whole percentage from 5 to 90, not '4'"},
      {{"keep", "x", "91", "600"}, "FLOOR must be a whole percentage from 5 to 90, not '91'"},
      {{"keep", "x", "20.5", "600"}, "FLOOR must be a whole percentage from 5 to 90, not '20.5'"},
      {{"keep", "x", "", "600"}, "FLOOR must be a whole percentage from 5 to 90, not ''"},
      {{"keep", "x", "20", "abc"}, "MAX-SECONDS must be a number of seconds from 60 to 43200 (12 hours), not 'abc'"},
      {{"keep", "x", "20", "0"}, "MAX-SECONDS must be a number of seconds from 60 to 43200 (12 hours), not '0'"},
      {{"keep", "x", "20", "59.9"}, "MAX-SECONDS must be a number of seconds from 60 to 43200 (12 hours), not '59.9'"},
      {{"keep", "x", "20", "43201"}, "MAX-SECONDS must be a number of seconds from 60 to 43200 (12 hours), not '43201'"},
      {{"keep", "x", "20", "inf"}, "MAX-SECONDS must be a number of seconds from 60 to 43200 (12 hours), not 'inf'"},
      {{"keep", "x", "20", "1e3"}, "MAX-SECONDS must be a number of seconds from 60 to 43200 (12 hours), not '1e3'"},
      {{"keep", "x", "20", "600s"}, "MAX-SECONDS must be a number of seconds from 60 to 43200 (12 hours), not '600s'"},
      {{"release", "now"}, "release takes no arguments, not 'now'"},
      {{"status", "--yaml"}, "status takes only --json, not '--yaml'"},
      {{"status", "--json", "--json"}, "status takes only --json, not '--json'"},
  };
  for (const auto& c : cases) {
    auto parsed = parseArguments(c.arguments);
    // The rows that lack a reason but have a command fail for their floor or limit, not for the
    // reason; one with neither reason nor command is told to say why. The assertion must come
    // before std::get, which would throw on an Invocation.
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.error;
    EXPECT_EQ(std::get<std::string>(parsed), c.error);
  }
}

// Covers the option form of keep. The first -- ends keep's own options, and what follows is handed
// on word for word, including a second --, as in the rsync row.
TEST(CommandLineTest, KeepWithACommand) {
  const struct {
    Arguments arguments;
    // Without --reason the command's words joined by spaces serve as the reason: sleep and 5 give
    // "sleep 5". That is why a keep without a command has to bring its own reason.
    std::string reason;
    // 20 is the default when --floor is absent, seen in the rows that do not give it.
    std::int64_t floor;
    // The default is 43200, the longest time allowed; the rows with --max 600 and --max 90 replace
    // it.
    double seconds;
    // Left empty when there is no --, which is how a hold without a command is told from one that
    // runs something.
    Arguments run;
  } cases[] = {
      {{"keep", "--", "sleep", "5"}, "sleep 5", 20, 43200, {"sleep", "5"}},
      {{"keep", "--reason", "backup", "--floor", "30", "--max", "600", "--", "rsync", "-a", "--",
        "x"},
       "backup", 30, 600, {"rsync", "-a", "--", "x"}},
      // Options after -- are the command's.
      {{"hold", "--max", "90", "--", "make", "--reason", "y"}, "make --reason y", 20, 90,
       {"make", "--reason", "y"}},
      // After -- even --help is the command's.
      {{"keep", "--", "make", "--help"}, "make --help", 20, 43200, {"make", "--help"}},
      // Options without a command hold until interrupted.
      {{"keep", "--reason", "film"}, "film", 20, 43200, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parseArguments(c.arguments);
    ASSERT_TRUE(std::holds_alternative<Invocation>(parsed)) << std::get<std::string>(parsed);
    const auto& invocation = std::get<Invocation>(parsed);
    EXPECT_EQ(invocation.command, Invocation::keep);
    EXPECT_EQ(invocation.reason, c.reason);
    EXPECT_EQ(invocation.batteryFloor, c.floor);
    EXPECT_EQ(invocation.maxSeconds, c.seconds);
    // Compared word by word, so a command that was joined for the reason and then split again
    // would fail here.
    EXPECT_EQ(invocation.run, c.run);
  }
}

// The fragments are looked up separately and their order is not checked. Those that start with a
// line feed and two spaces match just at the start of an indented line, so a command mentioned in
// running text does not count. Fragments containing a line break, such as "5 to\n", also pin where
// the text wraps: rewrapping the help means editing them.
TEST(CommandLineTest, HelpHasALinePerCommandWithItsRanges) {
  const std::string help = helpText();
  for (const char* expected :
       {"\n  keep REASON FLOOR MAX-SECONDS ",
        "\n  keep [--reason TEXT] [--floor N] [--max SECONDS] -- COMMAND [ARG...]\n", "\n  hold ",
        "com.orvale.Orvale.PowerHelper.hold", "only root may hold and release", "\n  release ",
        "\n  heartbeat ", "\n  status [--json] ", "\n  help, --help ", "\n  --version ", "5 to\n", "90,",
        "60 to 43200 (12 hours)", "Exit status: 0 done; 1 failure", "3 hold refused; 4 the daemon",
        "or the signal that killed it", "126 when it could not be\nrun, 127 when it was not found",
        "also COMMAND --help", "release not allowed"}) {
    // An expectation and not an assertion, so one run lists all fragments that are absent.
    EXPECT_NE(help.find(expected), std::string::npos) << expected;
  }
}

TEST(CommandLineTest, ReleaseReasonsInWords) {
  const struct {
    // Empty when the daemon recorded nothing. A word without a translation of its own, like asked
    // in the last row, is quoted as it came, so a new reason from the daemon still shows up.
    std::optional<std::string> lastRelease;
    const char* words;
  } cases[] = {
      {std::nullopt, "no reason recorded (no hold yet, or a client released it)"},
      {"clientGone", "its last client disconnected"},
      {"noHeartbeat", "no heartbeat came for 3 minutes"},
      {"battery", "on battery, the charge fell to its limit"},
      {"heat", "the machine became critically hot"},
      {"timeLimit", "it reached its time limit"},
      {"asked", "the daemon's reason 'asked'"},
  };
  for (const auto& c : cases) EXPECT_EQ(releaseInWords(c.lastRelease), c.words);
}

// The lid sleep line is derived from three flags together. With sleep disabled, the user's own
// setting is named first even during a hold, then the hold, then a setting from outside the
// daemon. With sleep not disabled, a running hold gets the warning that it has no effect.
TEST(CommandLineTest, StatusSummary) {
  const struct {
    // The braces give version, sleepDisabled, holding, userDisabled and the last release, in that
    // order. Three booleans in a row are easily swapped without the compiler noticing.
    PowerHelperStatus status;
    const char* summary;
  } cases[] = {
      {{1, false, false, false, std::nullopt},
       "Holding:    no\nLid sleep:  on\n"
       "Last hold ended: no reason recorded (no hold yet, or a client released it)\n"},
      {{1, true, true, false, std::nullopt},
       "Holding:    yes\nLid sleep:  off, by the hold\n"
       "Last hold ended: no reason recorded (no hold yet, or a client released it)\n"},
      {{1, true, true, true, std::nullopt},
       "Holding:    yes\nLid sleep:  off, by the system's own setting (left alone by the daemon)\n"
       "Last hold ended: no reason recorded (no hold yet, or a client released it)\n"},
      {{1, true, false, false, "battery"},
       "Holding:    no\nLid sleep:  off, by a setting made outside the daemon\n"
       "Last hold ended: on battery, the charge fell to its limit\n"},
      {{1, false, true, false, std::nullopt},
       "Holding:    yes\nLid sleep:  on: the hold does not keep it off (see " ORVALE_PMSET_PATH " -g)\n"
       "Last hold ended: no reason recorded (no hold yet, or a client released it)\n"},
      {{1, false, false, false, "timeLimit"},
       "Holding:    no\nLid sleep:  on\nLast hold ended: it reached its time limit\n"},
  };
  // The encoded status is printed on failure, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(statusSummary(c.status), c.summary) << c.status.encode();
}

// The zone is set to UTC, and reread by tzset, before any summary is made, so the expected dates
// hold on a machine in any zone.
TEST(CommandLineTest, StatusSummaryOfAHoldSaysWhoWhyAndUntilWhen) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  PowerHelperStatus status{1, true, true, false, std::nullopt};
  status.reason = "watching a film";
  // The user id comes first, then the process id, as the expected "uid 1000, pid 4242" shows.
  status.heldBy = HolderIdentity{1000, 4242};
  // The fraction is cut off, not rounded: 1797470000 is 01:13:20 UTC, and .7 must not turn it into
  // 01:13:21. The end below lies 3600 seconds later, at 02:13:20.
  status.since = 1797470000.7;
  status.until = 1797473600.7;
  // The hold ends below the floor, not at it: floor 25 gives 20, five points lower. Floor 8, tried
  // further down, gives 5 where five points lower would be 3.
  status.batteryFloor = 25;
  status.clients = 2;
  // The whole text is compared, so the order of the lines and the padding after the labels count
  // too.
  EXPECT_EQ(statusSummary(status),
            "Holding:    yes\n"
            "Why:        watching a film\n"
            "Held by:    uid 1000, pid 4242\n"
            "Since:      2026-12-17 01:13:20 UTC\n"
            "Until:      2026-12-17 02:13:20 UTC, when its time limit ends it\n"
            "Battery:    on battery the hold ends at 20 % (floor 25 %)\n"
            "Clients:    2 connected\n"
            "Lid sleep:  off, by the hold\n"
            "Last hold ended: no reason recorded (no hold yet, or a client released it)\n");
  // A low floor ends at 5 %; the hold's keys are shown only while holding.
  status.batteryFloor = 8;
  EXPECT_NE(statusSummary(status).find("ends at 5 % (floor 8 %)"), std::string::npos);
  // The reason stays set in the status, so this shows that the holding flag decides whether the
  // hold's lines appear, not whether their values are there.
  status.holding = false;
  EXPECT_EQ(statusSummary(status).find("Why:"), std::string::npos);
}

TEST(CommandLineTest, Advice) {
  // Advice is chosen by the daemon's refusal text, so these strings must match what the daemon
  // sends to the letter. The line break inside the expected fragment is where the advice wraps.
  EXPECT_NE(refusalAdvice("macOS didn't allow it").find("without\nlogind"), std::string::npos);
  EXPECT_NE(refusalAdvice("macOS didn't allow it").find("'" ORVALE_PMSET_PATH " -g'"), std::string::npos);
  // The daemon's texts are translated for people on Linux.
  EXPECT_EQ(refusalInWords("macOS didn't allow it"), "lid sleep could not be turned off");
  // A text that needs no translation for Linux passes through unchanged.
  EXPECT_EQ(refusalInWords("not authorized to keep this machine awake"),
            "not authorized to keep this machine awake");
  EXPECT_NE(refusalAdvice("not authorized to keep this machine awake")
                .find("polkit did not allow this user the action com.orvale.Orvale.PowerHelper.hold"),
            std::string::npos);
  EXPECT_NE(refusalAdvice("not authorized to keep this machine awake").find("'adduser USER orvale-power'"),
            std::string::npos);
  EXPECT_NE(releaseRefusedAdvice().find("com.orvale.Orvale.PowerHelper.hold"), std::string::npos);
  EXPECT_NE(releaseNotAllowedAdvice().find("com.orvale.Orvale.PowerHelper.hold"), std::string::npos);
  // This is what sets the advice for a release that was not allowed apart: it also mentions that
  // there may have been no hold. Both release texts name the polkit action.
  EXPECT_NE(releaseNotAllowedAdvice().find("no hold was active"), std::string::npos);
  // A refusal with no advice of its own gives an empty text, not a general hint.
  EXPECT_EQ(refusalAdvice("a safety limit was already reached"), "");
  // For a Unix socket ENOENT means that its path does not exist, and ECONNREFUSED that nobody
  // listens there. Starting the socket unit is the answer to both, so the two must give the same
  // text.
  EXPECT_NE(unreachableAdvice(ENOENT).find("systemctl enable --now orvale-power-helper.socket"),
            std::string::npos);
  EXPECT_EQ(unreachableAdvice(ECONNREFUSED), unreachableAdvice(ENOENT));
  // Connecting to a Unix socket on Linux needs write permission on its file, hence the mode in the
  // advice for EACCES. An errno without advice, like the one below, gives an empty text.
  EXPECT_NE(unreachableAdvice(EACCES).find("0666"), std::string::npos);
  EXPECT_EQ(unreachableAdvice(ENAMETOOLONG), "");
}

// Other programs' lock texts are anyone's: escaped in the summary, and in
// JSON written so that no control, bidi or invisible character reaches a
// terminal raw, while a JSON reader gets the same text back.
const OtherHolders kOthers = {
    {{"KDE \xc2\x9b" "2J PowerDevil", "KDE handles power events", 1000, 812}},
    {{"Backup", "copying \xe2\x80\xae" "txt.exe\xe2\x80\x8b", 1000, 43},
     {"sh", "", 0, 7}},
};

TEST(CommandLineTest, OthersSummaryNamesEachHolderEscaped) {
  // The first list becomes the lid switch lines and the second the sleep lines, one line per
  // holder. A holder without a reason, like sh, ends after its pid with no colon. In kOthers the
  // literal is split after \x9b because a hex escape would otherwise swallow the 2 that follows.
  EXPECT_EQ(othersSummary(kOthers),
            "Lid switch: handled by KDE \\u{9B}2J PowerDevil (uid 1000, pid 812): KDE handles power "
            "events\n"
            "Sleep:      blocked by Backup (uid 1000, pid 43): copying \\u{202E}txt.exe\\u{200B}\n"
            "Sleep:      blocked by sh (uid 0, pid 7)\n");
  EXPECT_EQ(othersSummary({}), "");
}

TEST(CommandLineTest, StatusJsonAddsTheOthersAndCarriesNoRawControls) {
  const std::string record =
      R"({"version":1,"sleepDisabled":false,"holding":true,"userDisabled":false,)"
      R"("reason":"caf\u00e9 \\u{1B}","clients":2})";
  std::string error;
  // No value means that the other holders are not known, and both keys are left out. Known but
  // empty lists are different: they are written as empty arrays, as the cases further down expect.
  const auto plain = statusJson(record, std::nullopt, error);
  ASSERT_TRUE(plain) << error;
  // Without logind: the daemon's record, its keys in its order.
  EXPECT_EQ(*plain,
            R"({"version":1,"sleepDisabled":false,"holding":true,"userDisabled":false,)"
            "\"reason\":\"caf\xc3\xa9 \\\\u{1B}\",\"clients\":2}");

  const auto withOthers = statusJson(record, kOthers, error);
  ASSERT_TRUE(withOthers) << error;
  EXPECT_EQ(*withOthers,
            R"({"version":1,"sleepDisabled":false,"holding":true,"userDisabled":false,)"
            "\"reason\":\"caf\xc3\xa9 \\\\u{1B}\",\"clients\":2,"
            R"("lidSwitchHandledBy":[{"who":"KDE \u009B2J PowerDevil","why":"KDE handles power events",)"
            R"("uid":1000,"pid":812}],)"
            R"("sleepBlockedBy":[{"who":"Backup","why":"copying \u202Etxt.exe\u200B","uid":1000,"pid":43},)"
            R"({"who":"sh","why":"","uid":0,"pid":7}]})");
  // The daemon's own keys still decode.
  auto decoded = PowerHelperStatus::decode(*withOthers, &error);
  // Decoding has to accept the two added keys it has no field for; the reason and client count
  // then show that the daemon's part came through intact.
  ASSERT_TRUE(decoded) << error;
  EXPECT_EQ(decoded->reason, "caf\xc3\xa9 \\u{1B}");
  EXPECT_EQ(decoded->clients, 2);

  // Every character the terminal must not get raw, wherever it stands.
  const struct {
    const char* raw;
    const char* escaped;
  } cases[] = {
      {"\x01", "\\u0001"},          {"\x1b", "\\u001b"},          {"\x7f", "\\u007F"},
      {"\xc2\x80", "\\u0080"},      {"\xc2\x9f", "\\u009F"},      {"\xd8\x9c", "\\u061C"},
      {"\xe2\x80\x8b", "\\u200B"},  {"\xe2\x80\x8f", "\\u200F"},  {"\xe2\x80\xa8", "\\u2028"},
      {"\xe2\x80\xaa", "\\u202A"},  {"\xe2\x81\xa0", "\\u2060"},  {"\xe2\x81\xa9", "\\u2069"},
      {"\xef\xbb\xbf", "\\uFEFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    // The character stands between two letters, so it is tested inside a text. Joining strings at
    // run time also keeps the b, itself a hex digit, out of the escape before it.
    OtherHolders one{{{std::string("a") + c.raw + "b", "", 1, 2}}, {}};
    const auto out = statusJson(R"({"version":1})", one, error);
    ASSERT_TRUE(out) << error;
    EXPECT_EQ(*out, std::string(R"({"version":1,"lidSwitchHandledBy":[{"who":"a)") + c.escaped +
                        R"(b","why":"","uid":1,"pid":2}],"sleepBlockedBy":[]})");
  }
  // Printable text beyond ASCII stays as it is.
  OtherHolders printable{{{"Präsentation – 🎬", "", 1, 2}}, {}};
  // The en dash is U+2013 and lies between the escaped U+200F and U+2028, so escaping that whole
  // block would fail here.
  EXPECT_NE(statusJson(R"({"version":1})", printable, error)->find("Präsentation – 🎬"),
            std::string::npos);

  // Broken JSON and valid JSON of another type share one error: nothing, an array, an object cut
  // short and a bare string.
  for (const char* bad : {"", "[1]", "{\"version\":", "\"text\""}) {
    EXPECT_EQ(statusJson(bad, kOthers, error), std::nullopt) << bad;
    EXPECT_EQ(error, "not a JSON object");
  }
}

TEST(CommandLineTest, HowTheDaemonWentIsReadFromItsMarker) {
  using Daemon = AfterLoss::Daemon;
  const struct {
    // Whether the marker was there during the hold, and below, whether it is there after the loss;
    // no value means it could not be told. Without a marker seen during the hold, its later state
    // proves nothing, so the verdict stays unknown.
    std::optional<bool> during;
    std::optional<bool> now;
    Daemon daemon;
  } cases[] = {
      {true, false, Daemon::stopped},  // its release removed it before it exited
      {true, true, Daemon::crashed},   // it died holding
      {true, std::nullopt, Daemon::unknown},
      {false, false, Daemon::unknown},  // no marker for this hold (a setting of the machine's)
      {false, true, Daemon::unknown},
      {std::nullopt, false, Daemon::unknown},  // no marker path in this build
  };
  for (const auto& c : cases) {
    EXPECT_EQ(howTheDaemonWent(c.during, c.now), c.daemon)
        << c.during.value_or(-1) << " " << c.now.value_or(-1);
  }
}

TEST(CommandLineTest, LossInWords) {
  using Daemon = AfterLoss::Daemon;
  using LidSleep = AfterLoss::LidSleep;
  const struct {
    // The third member explains why lid sleep could not be read, and shows up in the last row, in
    // brackets. The sentence is put together from the daemon's fate and the lid's state, joined by
    // a semicolon; a clean stop alone says outright that the hold has ended.
    AfterLoss loss;
    const char* words;
  } cases[] = {
      {{Daemon::stopped, LidSleep::backOn, ""},
       "the hold has ended: the power helper was stopped; lid sleep is back on"},
      {{Daemon::crashed, LidSleep::backOn, ""},
       "the power helper stopped unexpectedly; lid sleep is back on"},
      {{Daemon::unknown, LidSleep::stillOff, ""},
       "the connection to the power helper was lost; lid sleep is still off: see `orvale-power "
       "status`"},
      {{Daemon::stopped, LidSleep::offBySetting, ""},
       "the hold has ended: the power helper was stopped; lid sleep stays off by the system's own "
       "setting"},
      {{Daemon::stopped, LidSleep::unknown, "no system bus"},
       "the hold has ended: the power helper was stopped; whether lid sleep is back on could not "
       "be read (no system bus)"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossInWords(c.loss), c.words);
}

}  // namespace
}  // namespace orvale::cli
