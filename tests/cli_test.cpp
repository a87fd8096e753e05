/*
 * Tests the kez command line at three depths: the parser as a function, the conversion from parsed
 * matches to a command value, and the built binary run as a process. Most tests turn a line of
 * text into an argument vector, hand it to cli::parse_cli, and compare either the command's
 * diagnostic text or the error's kind and message. Help and version requests come back through the
 * error side of the result too, so those tests also expect a failed parse and then look at its
 * kind. A second group walks the command records at compile time to gather their help texts and
 * compares these with a fixed table. The tests share no state, so they can run in any order.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <tuple>
#include <variant>

#include "common/base/version.hpp"
#include "support/test_env.hpp"

namespace {

// Splits at whitespace and puts the program name first, since parse_cli expects argv with its
// zeroth element. There is no quoting, so an argument that holds a space cannot be written this
// way. An empty line gives just the program name, which is how the help tests ask for a bare run.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words{"kez"};
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// One command line that must parse, paired with the exact text of the resulting command. Comparing
// the text checks every printed field at once, defaults included.
struct Accepted {
  std::vector<std::string> args;  // after the program name
  std::string debug;              // the command's diagnostic form
};

// Folds the outcome into one string, so a table row can be checked with a single comparison. A
// refused line shows up in the failure output as its error message instead of stopping the test,
// and the later rows still run.
std::string parsed(const std::vector<std::string>& args) {
  std::vector<std::string> full{"kez"};
  full.insert(full.end(), args.begin(), args.end());
  auto r = cli::parse_cli(full);
  if (!r) return "ERROR: " + r.error().message;
  if (!r->command) return "NO COMMAND";
  return cli::to_debug(*r->command);
}

// Gives the words without the program name, because parsed() adds that itself. Leaving it in would
// make "kez" the first argument and the parse would look for a command of that name.
std::vector<std::string> w(const std::string& line) {
  auto words = split(line);
  words.erase(words.begin());
  return words;
}

// Covers defaults, aliases, option order and number limits for accepted lines. An alias must give
// the same text as the main word: deliver prints Send, and ask prints Ring.
TEST(CliParse, AcceptedCommandLines) {
  // Rows sit on the edges of what is allowed. 18446744073709551615 is 2^64 - 1, the largest
  // timeout, and 4294967295 is 2^32 - 1, the largest gen; the rejected table holds each of these
  // plus one. "+7" reads as 7, so one leading plus is fine. For new-alarm, once the first message
  // word is seen the rest is taken as it stands: "hello --message-file /tmp/x.txt" gives three
  // message words and no file, while the same option before "hello" sets the file. Rows with a
  // space inside an argument spell out the vector by hand.
  const std::vector<Accepted> cases = {
      {w("setup alpha"), R"(Setup { id: "alpha", mode: "listen" })"},
      {w("setup alpha capsule"), R"(Setup { id: "alpha", mode: "capsule" })"},
      {w("poll alpha"),
       R"(Poll { id: "alpha", mode: "listen", setup: false, live: false, psyche: false, timeout: 500, session_id: None, pulse_interval: None, once: false })"},
      {w("poll alpha-psyche listen --psyche --pulse-interval 1200 --once"),
       R"(Poll { id: "alpha-psyche", mode: "listen", setup: false, live: false, psyche: true, timeout: 500, session_id: None, pulse_interval: Some(1200), once: true })"},
      {w("poll --timeout=800 alpha --setup --live --session-id abc-1"),
       R"(Poll { id: "alpha", mode: "listen", setup: true, live: true, psyche: false, timeout: 800, session_id: Some("abc-1"), pulse_interval: None, once: false })"},
      {w("poll alpha --timeout 0"),
       R"(Poll { id: "alpha", mode: "listen", setup: false, live: false, psyche: false, timeout: 0, session_id: None, pulse_interval: None, once: false })"},
      {w("poll alpha --timeout 18446744073709551615"),
       R"(Poll { id: "alpha", mode: "listen", setup: false, live: false, psyche: false, timeout: 18446744073709551615, session_id: None, pulse_interval: None, once: false })"},
      {w("poll alpha --timeout +7"),
       R"(Poll { id: "alpha", mode: "listen", setup: false, live: false, psyche: false, timeout: 7, session_id: None, pulse_interval: None, once: false })"},
      {w("send beta"), R"(Send { target: "beta", from: None, reply_to: None, deferred: false })"},
      {w("deliver beta"),
       R"(Send { target: "beta", from: None, reply_to: None, deferred: false })"},
      {w("send beta alpha --reply-to gamma --deferred"),
       R"(Send { target: "beta", from: Some("alpha"), reply_to: Some("gamma"), deferred: true })"},
      {w("ring beta"), R"(Ring { target: "beta", from: None })"},
      {w("ask beta alpha"), R"(Ring { target: "beta", from: Some("alpha") })"},
      {w("list"), "List { all: false, offline: false, here: false, verbose: false }"},
      {w("list --verbose"), "List { all: false, offline: false, here: false, verbose: true }"},
      {w("list --all --verbose"), "List { all: true, offline: false, here: false, verbose: true }"},
      {w("list --offline --here"),
       "List { all: false, offline: true, here: true, verbose: false }"},
      {w("whoami"), "Whoami"},
      {w("stop"), "Stop { id: None, all: false }"},
      {w("stop --all"), "Stop { id: None, all: true }"},
      {w("stop alpha"), R"(Stop { id: Some("alpha"), all: false })"},
      {w("cleanup-session"), "CleanupSession { session_id: None }"},
      {w("cleanup-session 1234"), R"(CleanupSession { session_id: Some("1234") })"},
      {w("vrd-setup"), "VrdSetup"},
      {w("reboot"), "Reboot { id: None }"},
      {w("signoff alpha"), R"(Signoff { id: "alpha", has_psyche: None })"},
      {w("signoff alpha yes"), R"(Signoff { id: "alpha", has_psyche: Some("yes") })"},
      {w("stash alpha no"), R"(Stash { id: "alpha", has_psyche: Some("no") })"},
      {w("reply bob"), R"(Reply { sender: "bob", my_id: None })"},
      {w("session-resume"), "SessionResume"},
      {w("plugin-session-start"), "PluginSessionStart"},
      {w("new-alarm alpha +30m --message-file /tmp/x.txt"),
       R"(NewAlarm { self_id: "alpha", time_spec: "+30m", message_file: Some("/tmp/x.txt"), message: [] })"},
      {w("new-alarm --message-file=/tmp/x.txt alpha +30m"),
       R"(NewAlarm { self_id: "alpha", time_spec: "+30m", message_file: Some("/tmp/x.txt"), message: [] })"},
      {w("new-alarm alpha +1h reminder body"),
       R"(NewAlarm { self_id: "alpha", time_spec: "+1h", message_file: None, message: ["reminder", "body"] })"},
      {w("new-alarm alpha +1h hello --message-file /tmp/x.txt"),
       R"(NewAlarm { self_id: "alpha", time_spec: "+1h", message_file: None, message: ["hello", "--message-file", "/tmp/x.txt"] })"},
      {w("new-alarm alpha --message-file /tmp/x.txt +1h hello -h --help"),
       R"(NewAlarm { self_id: "alpha", time_spec: "+1h", message_file: Some("/tmp/x.txt"), message: ["hello", "-h", "--help"] })"},
      {w("version-remind 1.10.9"), R"(VersionRemind { old: "1.10.9" })"},
      {w("hook-subagent-start"), "HookSubagentStart"},
      {w("hook-subagent-stop"), "HookSubagentStop"},
      {w("list-working"), "ListWorking { self_id: None }"},
      {w("list-working alpha"), R"(ListWorking { self_id: Some("alpha") })"},
      {w("_psyche-wrapper alpha 1200 7 main"),
       R"(PsycheWrapper { self_id: "alpha", period: 1200, gen: 7, session_name: "main" })"},
      {w("_psyche-wrapper alpha 0 4294967295 main"),
       R"(PsycheWrapper { self_id: "alpha", period: 0, gen: 4294967295, session_name: "main" })"},
      {w("_spine-wrapper s1 t1"), R"(SpineWrapper { spine_id: "s1", touch_id: "t1" })"},
      {w("_touch-wrapper s1 t1"), R"(TouchWrapper { spine_id: "s1", touch_id: "t1" })"},
      {w("hook-check"), "HookCheck"},
      {w("hook-idle"), "HookIdle"},
      {w("hook-prompt"), "HookPrompt"},
      {w("doctor"), "Doctor { fix: false }"},
      {w("doctor --fix"), "Doctor { fix: true }"},
      {w("_echo-commune --force uuid alpha alpha-psyche"),
       R"(EchoCommune { force: true, forward_to_self: false, session_uuid: "uuid", self_id: "alpha", psyche_id: "alpha-psyche" })"},
      {w("_echo-commune --forward-to-self uuid alpha alpha-psyche"),
       R"(EchoCommune { force: false, forward_to_self: true, session_uuid: "uuid", self_id: "alpha", psyche_id: "alpha-psyche" })"},
      // live
      {w("live start alpha"), R"(Live { command: Start { id: "alpha", period: None } })"},
      {w("live start alpha --period 0"),
       R"(Live { command: Start { id: "alpha", period: Some(0) } })"},
      {w("live stop"), "Live { command: Stop { id: None, all: false } }"},
      {w("live stop --all"), "Live { command: Stop { id: None, all: true } }"},
      {w("live list --verbose"),
       "Live { command: List { all: false, offline: false, here: false, verbose: true } }"},
      {w("live list --all --here --verbose"),
       "Live { command: List { all: true, offline: false, here: true, verbose: true } }"},
      {w("live commune"), "Live { command: Commune { self_id: None } }"},
      {w("live pulse-wait 0"), "Live { command: PulseWait { seconds: 0 } }"},
      {w("live list-psyches"), "Live { command: ListPsyches }"},
      {w("live psyche-download alpha"),
       R"(Live { command: PsycheDownload { self_id: Some("alpha") } })"},
      {w("live clear-psyche"), "Live { command: ClearPsyche { self_id: None } }"},
      {w("live suppress-drift alpha proj"),
       R"(Live { command: SuppressDrift { self_id: "alpha", project: "proj" } })"},
      {w("live revive alpha --period 60"),
       R"(Live { command: Revive { id: "alpha", period: Some(60) } })"},
      {w("live boot-spine alpha"), R"(Live { command: BootSpine { id: "alpha" } })"},
      {w("live signoff alpha"),
       R"(Live { command: Signoff { id: "alpha", has_psyche: None, message: None } })"},
      {{"live", "signoff", "alpha", "yes", "-m", "all done"},
       R"(Live { command: Signoff { id: "alpha", has_psyche: Some("yes"), message: Some("all done") } })"},
      {{"live", "signoff", "alpha", "--message=bye now"},
       R"(Live { command: Signoff { id: "alpha", has_psyche: None, message: Some("bye now") } })"},
      {w("live amend-signoff alpha fixed the build"),
       R"(Live { command: AmendSignoff { self_id: "alpha", message: ["fixed", "the", "build"] } })"},
      {w("live amend-signoff alpha note --help"),
       R"(Live { command: AmendSignoff { self_id: "alpha", message: ["note", "--help"] } })"},
      {w("live amend-signoff alpha"),
       R"(Live { command: AmendSignoff { self_id: "alpha", message: [] } })"},
      {w("live fork alpha alpha-2"),
       R"(Live { command: Fork { src: "alpha", new_id: "alpha-2", period: None } })"},
      {w("live fork alpha alpha-2 --period 120"),
       R"(Live { command: Fork { src: "alpha", new_id: "alpha-2", period: Some(120) } })"},
      {w("live pick-spec"), "Live { command: PickSpec { resolve: None } }"},
      {w("live pick-spec --resolve beta"),
       R"(Live { command: PickSpec { resolve: Some("beta") } })"},
      // Words that name sibling subcommands are plain values here.
      {w("send poll setup"),
       R"(Send { target: "poll", from: Some("setup"), reply_to: None, deferred: false })"},
      // So are words that the parser would read a way of its own.
      {w("send alpha ++"),
       R"(Send { target: "alpha", from: Some("++"), reply_to: None, deferred: false })"},
      {w("send ++ --reply-to ++ --deferred"),
       R"(Send { target: "++", from: None, reply_to: Some("++"), deferred: true })"},
      {w("new-alarm ++ ++ ++ ++"),
       R"(NewAlarm { self_id: "++", time_spec: "++", message_file: None, message: ["++", "++"] })"},
      {w("live fork ++ alpha-2"),
       R"(Live { command: Fork { src: "++", new_id: "alpha-2", period: None } })"},
      {w("send /x /tmp/y"),
       R"(Send { target: "/x", from: Some("/tmp/y"), reply_to: None, deferred: false })"},
  };
  // Uses EXPECT, so one bad row does not hide the others.
  for (const auto& c : cases) {
    // Joined again only to name the row in a failure. The spaces between words are not exact here:
    // an argument such as "all done" looks like two words.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(parsed(c.args), c.debug) << "kez " << line;
  }
}

// Each command is found by its word and alias, and each argument by its id: a
// record that shares either with another one (one that inherits the
// description of the record it derives from, say) would parse as the other
// or not at all.
TEST(CliParse, EveryRecordMatchesItsTableRow) {
  // The table check returns a list of what differs, so comparing with an empty vector prints the
  // offending entries when it fails.
  EXPECT_EQ(cli::table_mismatches(), std::vector<std::string>{});
  // Ties the number of names to the number of variant alternatives. A command added to the variant
  // without a name of its own, or the other way round, makes the two counts differ.
  EXPECT_EQ(cli::top_level_names().size(), std::variant_size_v<cli::Commands>);
  EXPECT_EQ(cli::live_names().size(), std::variant_size_v<cli::LiveCommands>);
}

// What a parse gave, in one text: the command's diagnostic form, or the
// error's kind and message.
std::string outcome(const common::Result<cli::Cli, cli::Error>& r) {
  // The kind goes into the text as a number, so two errors with the same message but different
  // kinds still compare as different.
  if (!r)
    return "ERROR " + std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().message;
  return r->command ? cli::to_debug(*r->command) : "NO COMMAND";
}

// A line of words alone skips the parser: every command, with up to three
// words among ones that name commands, look like values, are plain, or are
// marks the parser reads a way of its own ("++" ends a subcommand's words
// there, "/x" is an option in its Windows form, "--" ends the options; every
// word that begins with "-" goes to the parser),
// parses to what the whole parser makes of the same line, accepted or not.
TEST(CliParse, WordsAloneParseAsTheWholeParserParsesThem) {
  // Ten words. The accented letter is there for a character outside ASCII, and "x=y" for an equals
  // sign in a word that is no option.
  const std::vector<std::string> pool = {"alpha", "send",   "help", "listen", "x=y",
                                         "42",    "\u00e9", "++",   "/x",     "--"};
  // Starts with the empty tail, so each command is also tried with no words after it. That entry
  // is also the seed from which the one-word tails grow.
  std::vector<std::vector<std::string>> tails = {{}};
  // Each round extends the tails of the round before by every pool word. The list ends up with 1 +
  // 10 + 100 + 1000 = 1111 tails, and each is tried with every top-level name, so a longer pool or
  // a fourth round makes the test much slower: a fourth round alone would add 10000 tails per
  // command.
  for (std::size_t length = 1; length <= 3; ++length) {
    // New tails are gathered apart and added after the loop. Pushing them into tails while it is
    // being walked could reallocate it and leave the loop's iterators dangling.
    std::vector<std::vector<std::string>> longer;
    for (const auto& tail : tails) {
      // Only tails of the preceding length are extended. Without this, round two would extend the
      // empty tail again and add the ten one-word tails a second time.
      if (tail.size() != length - 1) continue;
      for (const auto& word : pool) {
        auto next = tail;
        next.push_back(word);
        longer.push_back(std::move(next));
      }
    }
    tails.insert(tails.end(), longer.begin(), longer.end());
  }
  // Counts accepted lines, because two parsers that both refused everything would agree on every
  // line too.
  std::size_t accepted = 0;
  for (const auto& name : cli::top_level_names()) {
    for (const auto& tail : tails) {
      // The name is copied into a string of its own because parse_cli takes a vector of strings,
      // and the program name must come first.
      std::vector<std::string> line = {"kez", std::string(name)};
      line.insert(line.end(), tail.begin(), tail.end());
      const auto quick = cli::parse_cli(line);
      if (quick) ++accepted;
      // Built only so that a failure can show the line that caused it.
      std::string text;
      for (const auto& word : line) text += word + " ";
      // Stops at the first difference, since one fault in the short way could otherwise print
      // thousands of failures. Comparing outcomes as text covers both sides: the same command with
      // the same values, or the same error kind with the same message.
      ASSERT_EQ(outcome(quick), outcome(cli::parse_cli_in_full(line))) << text;
    }
  }
  // Enough of the lines were commands for the comparison to mean something.
  EXPECT_GT(accepted, 100u);
}

// One command line that must be refused, with the kind of error expected. Here the line is plain
// text, so its words cannot hold spaces.
struct Rejected {
  std::string line;
  cli::ErrorKind kind;
};

// Checks that a refusal is a usage error, not help or version output, and that it names the
// offending word as typed.
TEST(CliParse, RejectedCommandLines) {
  using K = cli::ErrorKind;
  // A row marked K::Other only has to be refused: the loop below does not compare its kind. The
  // numbers are one past the limits accepted above, such as 4294967296 = 2^32 for gen and
  // 18446744073709551616 = 2^64 for a timeout. Both orders of --all and --offline are listed,
  // since the conflict must not depend on which came first. "--timeout ++1" shows that only one
  // leading plus is allowed.
  const std::vector<Rejected> cases = {
      {"list --all --offline", K::ArgumentConflict},
      {"list --offline --all", K::ArgumentConflict},
      {"live list --offline --all", K::ArgumentConflict},
      {"live list --all --offline", K::ArgumentConflict},
      {"version-remind", K::MissingRequiredArgument},
      {"poll", K::MissingRequiredArgument},
      {"poll alpha --timeout -1", K::Other},
      {"poll alpha --timeout 1.5", K::InvalidValue},
      {"poll alpha --timeout 18446744073709551616", K::InvalidValue},
      {"poll alpha --timeout 0x10", K::InvalidValue},
      {"poll alpha --timeout ++1", K::InvalidValue},
      {"poll alpha --timeout", K::Other},
      {"poll alpha --pulse-interval soon", K::InvalidValue},
      {"_psyche-wrapper alpha 1200 4294967296 main", K::InvalidValue},
      {"_psyche-wrapper alpha -5 1 main", K::Other},
      {"live timed-pulse alpha +1h body", K::UnknownArgument},
      {"live Start alpha", K::UnknownArgument},
      {"live sta alpha", K::UnknownArgument},
      {"live pulse-wait soon", K::InvalidValue},
      {"live pulse-wait 18446744073709551616", K::InvalidValue},
      {"live start", K::MissingRequiredArgument},
      {"live signoff", K::MissingRequiredArgument},
      {"live suppress-drift alpha", K::MissingRequiredArgument},
      {"live fork alpha", K::MissingRequiredArgument},
      {"live fork a b c", K::UnknownArgument},
      {"live list-psyches extra", K::UnknownArgument},
      {"live start alpha --period=-1", K::InvalidValue},
      {"list -v", K::UnknownArgument},
      {"list -V", K::UnknownArgument},
      {"list --deferred", K::UnknownArgument},
      {"list --all=false", K::Other},
      {"setup a b c", K::UnknownArgument},
      {"frobnicate", K::UnknownArgument},
      {"help nosuch", K::InvalidSubcommand},
      {"help ++", K::InvalidSubcommand},
      {"setup a b ++", K::UnknownArgument},
      {"poll alpha --timeout ++", K::InvalidValue},
      // A hook word with anything after it goes through the whole parser.
      {"hook-check extra", K::UnknownArgument},
      {"hook-prompt --session x", K::UnknownArgument},
  };
  // Each row goes through split, which adds the program name, so the vector is passed to parse_cli
  // as it is.
  for (const auto& c : cases) {
    auto r = cli::parse_cli(split(c.line));
    // The text after the check is evaluated only when the check fails, that is, when the parse
    // succeeded. That is why r->command may be read here although a refused parse holds no value.
    // ASSERT is needed because the lines below read r.error().
    ASSERT_FALSE(r.ok()) << "kez " << c.line << " was accepted: "
                         << (r->command ? cli::to_debug(*r->command) : "no command");
    // Help and version arrive as errors as well. This tells a real refusal apart from a request
    // for output.
    EXPECT_FALSE(r.error().is_output()) << "kez " << c.line;
    // Status 2 is kept for a bad command line; the binary test at the end sees the same number
    // from the process.
    EXPECT_EQ(r.error().exit_code(), 2) << "kez " << c.line;
    // Other serves as a wildcard in this table, not as an expected kind.
    if (c.kind != K::Other) {
      EXPECT_EQ(r.error().kind, c.kind) << "kez " << c.line << ": " << r.error().message;
    }
    EXPECT_FALSE(r.error().message.empty());
    // A word is named as it was typed.
    const auto words = split(c.line);
    // Looks for "++" as a whole word, so "help ++" is checked but "--timeout ++1" is not.
    if (std::find(words.begin(), words.end(), "++") != words.end()) {
      // The message must show the marks exactly as the user gave them.
      EXPECT_NE(r.error().message.find("++"), std::string::npos) << r.error().message;
      // A std::string can carry a zero byte in its middle, where it is easy to miss in printed
      // output, so it is searched for by character.
      EXPECT_EQ(r.error().message.find('\0'), std::string::npos) << "kez " << c.line;
    }
  }
}

// The visible subcommands in the help listing, in order.
std::vector<std::string> listed_commands(const std::string& help) {
  // Reads the help text line by line and keeps the first word of each entry, so the result depends
  // on the layout: a "Subcommands:" heading, then entries indented by two spaces. If there is no
  // such heading the result is empty.
  std::vector<std::string> names;
  std::istringstream in(help);
  bool in_list = false;
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 can only match at the start of the line, so it works as a prefix test
    // and does not scan the rest.
    if (line.rfind("Subcommands:", 0) == 0) {
      in_list = true;
      continue;
    }
    // Any line indented by at least two spaces counts as an entry. A description wrapped onto an
    // indented line of its own would therefore add a false name.
    if (in_list && line.rfind("  ", 0) == 0) {
      std::istringstream l(line);
      std::string name;
      l >> name;
      names.push_back(name);
    } else if (in_list && !line.empty()) {
      // A line that is neither indented nor blank, such as the next heading, ends the list. Blank
      // lines leave it open.
      in_list = false;
    }
  }
  return names;
}

// The order is part of the check, as the whole vectors are compared.
TEST(CliHelp, ListsVisibleSubcommandsInOrder) {
  // The empty string stands for kez with no arguments, which must give the same listing as an
  // explicit request for help.
  for (const std::string line : {"--help", "-h", "help", ""}) {
    auto r = cli::parse_cli(split(line));
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind, cli::ErrorKind::DisplayHelp) << line;
    // Sixteen commands and the built-in help entry. A new visible command has to be added here at
    // its place in the listing.
    const std::vector<std::string> expected = {
        "setup",     "poll",      "send",           "ring",
        "list",      "whoami",    "stop",           "cleanup-session",
        "vrd-setup", "reboot",    "session-resume", "plugin-session-start",
        "live",      "new-alarm", "list-working",   "doctor",
        "help"};
    EXPECT_EQ(listed_commands(r.error().message), expected) << line;
    // The whole message is searched, not just the listed names, so a hidden command must not be
    // mentioned in a description or a usage line either.
    for (const char* hidden : {"deliver", "hook-check", "_psyche-wrapper", "stash"}) {
      EXPECT_EQ(r.error().message.find(hidden), std::string::npos) << hidden;
    }
  }
}

// Help for a nested level must be reachable in several ways and give the same kind of result each
// time.
TEST(CliHelp, LiveHelpAndSubcommandHelp) {
  // The bare word "live" is in this list because a group without a subcommand shows its help
  // instead of reporting a missing argument.
  for (const std::string line : {"live", "live --help", "help live", "live help"}) {
    auto r = cli::parse_cli(split(line));
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind, cli::ErrorKind::DisplayHelp) << line;
    auto names = listed_commands(r.error().message);
    // Fifteen live commands plus help. ASSERT protects the names[14] access below, which would
    // read past the end of a shorter list.
    ASSERT_EQ(names.size(), 16u) << line;
    EXPECT_EQ(names.front(), "start");
    // Index 14 is the fifteenth and last real command; the help entry follows it.
    EXPECT_EQ(names[14], "pick-spec");
    EXPECT_EQ(names.back(), "help");
  }
  // The last line has an unknown option before -h. Asking for help wins over that error, so the
  // user still gets the text.
  for (const std::string line : {"help poll", "poll --help", "poll -h", "poll alpha --bogus -h"}) {
    auto r = cli::parse_cli(split(line));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, cli::ErrorKind::DisplayHelp) << line;
    EXPECT_NE(r.error().message.find("Poll for incoming messages"), std::string::npos) << line;
    EXPECT_NE(r.error().message.find("TCP accept timeout in milliseconds (default: 500)"),
              std::string::npos);
  }
  // Help must follow a path of two words, and the full path has to appear in the text, not just
  // the last word.
  auto r = cli::parse_cli(split("help live fork"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("kez live fork"), std::string::npos);
  EXPECT_NE(r.error().message.find("must not already have an kezery perch"), std::string::npos);
  // An alias reaches its subcommand's help too.
  r = cli::parse_cli(split("help deliver"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("fire-and-forget"), std::string::npos);
}

// The help text of each command and argument that has one, by the command's
// words and the argument's name as help shows it ("--flag", "POSITIONAL").
template <class Record>
void record_help(const std::string& words, std::map<std::string, std::string>& out);

// Visits every record of one command level. The pointer is never dereferenced: it is there so that
// the compiler can deduce the record types from the variant, and callers pass null. The text in
// above is put straight before the command's word, so it must be empty or end in a space, as in
// "live " + "fork". The comma fold visits the records in the variant's order.
template <class... Records>
void level_help(const std::variant<Records...>*, const std::string& above,
                std::map<std::string, std::string>& out) {
  (record_help<Records>(above + std::string(Records::description.word), out), ...);
}

// Adds the help of one argument, or goes down a level when the argument is itself a set of
// subcommands. This closes a cycle, record_help to arg_help to level_help and back, which is why
// record_help is declared ahead of its definition.
template <class Arg>
void arg_help(const std::string& words, const Arg& arg, std::map<std::string, std::string>& out) {
  using Field = typename Arg::Field;
  // The choice must be made at compile time, since level_help only accepts a variant and would not
  // compile for a plain field such as a string. For live this step turns "live" into the prefix
  // "live " for its subcommands.
  if constexpr (cli::detail::is_variant<Field>::value) {
    level_help(static_cast<const Field*>(nullptr), words + " ", out);
  } else if (!arg.spec.help.empty()) {
    // Builds the name as help shows it. An option with the id session_id becomes "--session-id",
    // while a positional new_id becomes "NEW_ID".
    std::string name;
    if (arg.spec.kind == cli::ArgKind::Flag || arg.spec.kind == cli::ArgKind::Option) {
      name = "--";
      for (char c : arg.spec.id) name += c == '_' ? '-' : c;
    } else {
      // toupper is undefined for negative values other than EOF, and char may be signed, hence the
      // cast to unsigned char first. The underscore has no upper case and stays.
      for (char c : arg.spec.id)
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The key joins the command's words and the argument's name, as in "live fork SRC", so options
    // with the same name on different commands stay apart.
    out[words + " " + name] = std::string(arg.spec.help);
  }
}

// Stores the command's own description, then walks its tuple of arguments. The description is
// stored even if it is empty, so each command appears in the map, while an argument without help
// is left out.
template <class Record>
void record_help(const std::string& words, std::map<std::string, std::string>& out) {
  out[words] = std::string(Record::description.about);
  std::apply([&](const auto&... arg) { (arg_help(words, arg, out), ...); },
             Record::description.args);
}

// Help texts are the tool's own words, as its users and its plug-in's
// documents quote them: each one exactly, and none where an argument has none.
TEST(CliHelp, EveryHelpTextWordForWord) {
  // Keys are the command's words, followed by the argument's name where the entry is for an
  // argument. The map sorts them, so the order of the rows has no meaning. Hidden and deprecated
  // commands are listed too, because the walk over the records does not look at visibility.
  const std::map<std::string, std::string> expected = {
      {"setup", "Register a perch (listener inbox)"},
      {"poll", "Poll for incoming messages"},
      {"send", "Send a message to a target perch (fire-and-forget)"},
      {"ring", "Send a message and wait for reply (alias: ask)"},
      {"list",
       "List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for "
       "the full info.json dump and pending counts. Use --all to include offline, --offline for "
       "offline-only, --here to filter by current repo (matched via info.json.project_history "
       "overlap)"},
      {"whoami", "Identify which active perch belongs to this session"},
      {"stop", "Stop a perch or all perches"},
      {"cleanup-session", "Clean up a session"},
      {"vrd-setup", "Set up VRD workflow"},
      {"reboot", "Reboot an agent"},
      {"signoff", "Deprecated: use `live signoff` instead"},
      {"stash", "Deprecated: use signoff instead"},
      {"reply", "Deprecated: use `send --reply-to` instead"},
      {"session-resume", "Resume a session"},
      {"plugin-session-start",
       "Plugin SessionStart hook handler (env var injection + session-resume)"},
      {"live", "Live agent subcommands"},
      {"new-alarm",
       "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; "
       "relocated under $KEZ because the Self listener owns firing. See Phase 18.7)"},
      {"version-remind",
       "DEPRECATED: 'Remind me later' AUQ option removed in v1.10.12 due to infinite-loop risk "
       "(sentinel rollback \u2192 next Stop fires immediately \u2192 loop). Subcommand retained "
       "for any in-flight invocations from older block payloads; do NOT advertise. Future cleanup: "
       "full removal in a later milestone"},
      {"hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)"},
      {"hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)"},
      {"list-working", "List active working perches"},
      {"_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)"},
      {"_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)"},
      {"_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)"},
      {"hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)"},
      {"hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)"},
      {"hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)"},
      {"doctor", "Run diagnostic checks on kez/zut health"},
      {"_echo-commune",
       "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)"},
      {"poll --timeout", "TCP accept timeout in milliseconds (default: 500)"},
      {"poll --session-id",
       "Use this session ID instead of generating one (accepts Claude Code UUID)"},
      {"poll --pulse-interval",
       "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no "
       "message"},
      {"poll --once",
       "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
       "behavior is stream mode (long-running, one <EVENT> line per delivery)"},
      {"send --reply-to", "Reply to a sender (formerly standalone reply command)"},
      {"send --deferred",
       "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"},
      {"list --all", "Include offline perches alongside online ones"},
      {"list --offline", "Show only offline perches (mutually exclusive with --all)"},
      {"list --here", "Filter perches by current-cwd repo-name overlap (project_history)"},
      {"list --verbose",
       "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` "
       "line per agent"},
      {"new-alarm --message-file",
       "Optional path to a file whose contents are used as the alarm body. Takes precedence over "
       "stdin when set. Positional message args still win over both (MSYS-safe transports, D-14)"},
      {"version-remind OLD",
       "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the `old` "
       "value from the <zut-version-changelog> block Claude received \u2014 the subcommand has no "
       "way to infer it otherwise"},
      {"doctor --fix", "Auto-fix issues (clean stale perches, registry entries)"},
      {"_echo-commune --force",
       "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
       "`KEZ_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
       "unconditionally. Defaults to false so the existing Stop-hook and cadence callers stay "
       "backward compatible"},
      {"_echo-commune --forward-to-self",
       "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" "
       "...>` envelope to Self's inbox in addition to the existing Psyche-bundle delivery. "
       "Defaults to false so cadence + Stop-hook fires stay Psyche-only"},
      {"live start", "Start a live agent"},
      {"live stop", "Stop a live agent or all live agents"},
      {"live list",
       "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for the "
       "full info.json dump and pending counts. Use --all to include offline, --offline for "
       "offline-only, --here to filter by current repo"},
      {"live list --all", "Include offline live agents alongside online ones"},
      {"live list --offline", "Show only offline live agents (mutually exclusive with --all)"},
      {"live list --here", "Filter live agents by current-cwd repo-name overlap (project_history)"},
      {"live list --verbose",
       "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` "
       "line per agent"},
      {"live commune", "Send a communal update (reads message body from stdin)"},
      {"live pulse-wait", "Wait for a pulse"},
      {"live list-psyches", "List psyche processes"},
      {"live psyche-download", "Download psyche state"},
      {"live clear-psyche", "Clear psyche state"},
      {"live suppress-drift",
       "Write a per-(self_id, project) drift suppression marker so future psyche-download "
       "invocations skip the same-project drift directive (D-09 \"Don't ask again\" option)"},
      {"live revive", "Revive a live agent"},
      {"live boot-spine", "Start the Spine supervisor"},
      {"live signoff", "Graceful signoff with INIT_SIGNOFF"},
      {"live signoff --message", "Optional final commune message bundled with signoff"},
      {"live amend-signoff", "Amend Psyche context after signoff with additional notes"},
      {"live fork",
       "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
       "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are "
       "validated against id_validate regex"},
      {"live fork SRC",
       "Source agent ID \u2014 must have an existing context file in psyches/tracked/"},
      {"live fork NEW_ID", "New agent ID \u2014 must not already have an kezery perch"},
      {"live pick-spec",
       "Build an AskUserQuestion-ready JSON spec for /zut:live no-arg picker. Without --resolve, "
       "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With "
       "--resolve <name>, emits a `resolve` spec describing cross-repo collision state for that "
       "name"},
      {"live pick-spec --resolve",
       "Resolve a user-typed agent name against project + kezery state. When set, output kind is "
       "\"resolve\" instead of auto/pick/prompt-new"},
      {"hook-stop", "Hidden: Stop hook handler (reads stdin JSON)"},
  };
  // Filled from the records themselves, not from printed help, so layout cannot affect the
  // comparison.
  std::map<std::string, std::string> actual;
  level_help(static_cast<const cli::Commands*>(nullptr), "", actual);
  // First direction: each expected text exists and is equal. A missing entry is reported apart
  // from a differing one, and the loop goes on in both cases.
  for (const auto& [words, text] : expected) {
    auto it = actual.find(words);
    if (it == actual.end()) {
      ADD_FAILURE() << words << ": no help text";
    } else {
      EXPECT_EQ(it->second, text) << words;
    }
  }
  // Second direction: a text that the table does not know is a failure. Without this loop, a new
  // command or argument could gain help text with nothing here noticing.
  for (const auto& [words, text] : actual) {
    EXPECT_TRUE(expected.count(words)) << words << " has a help text of its own: " << text;
  }
  // And the help shows them as they are: a hidden command's too.
  auto r = cli::parse_cli(split("_echo-commune --help"));
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind, cli::ErrorKind::DisplayHelp);
  // The first key is the command's own description; the other two are its options.
  for (const char* words :
       {"_echo-commune", "_echo-commune --force", "_echo-commune --forward-to-self"}) {
    // The newline after the text shows that it runs unbroken to the end of its line. Help that
    // wrapped long texts or added something behind them would fail here. expected.at throws for an
    // unknown key instead of quietly adding an empty one.
    EXPECT_NE(r.error().message.find(expected.at(words) + "\n"), std::string::npos)
        << words << "\n"
        << r.error().message;
  }
}

// The version is answered only at the top level; below live the same flags are refused.
TEST(CliHelp, VersionOnTheRootOnly) {
  for (const std::string line : {"-V", "--version"}) {
    auto r = cli::parse_cli(split(line));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, cli::ErrorKind::DisplayVersion);
    // The message has no newline at its end. The binary adds one when it prints, as the process
    // test shows.
    EXPECT_EQ(r.error().message, "kez " + std::string(common::version::kVersion));
  }
  EXPECT_FALSE(cli::parse_cli(split("live -V")).ok());
  EXPECT_EQ(cli::parse_cli(split("live --version")).error().kind, cli::ErrorKind::UnknownArgument);
}

// Feeds hand-built matches to the conversion and so gets past the parser, which would have refused
// such lines earlier. This reaches the errors that a mismatch between parser and records would
// cause.
TEST(CliConvert, ErrorsOfTheConversion) {
  // Empty matches have no subcommand name, which is an error for commands_from_matches.
  cli::Matches none;
  auto r = cli::commands_from_matches(none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, cli::ErrorKind::MissingSubcommand);
  EXPECT_EQ(r.error().message, "a subcommand is required but one was not provided");

  // A name that no record has, together with empty matches of its own, so that the name is the
  // only thing wrong.
  cli::Matches unknown;
  unknown.subcommand_name = "frob";
  unknown.subcommand = std::make_unique<cli::Matches>();
  r = cli::commands_from_matches(unknown);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, cli::ErrorKind::InvalidSubcommand);
  EXPECT_EQ(r.error().message, "the subcommand 'frob' wasn't recognized");
  // cli_from_matches never fails on names outside the table.
  auto c = cli::cli_from_matches(unknown);
  // The same matches that failed above succeed here with an empty command: the outer conversion
  // turns an unknown name into no command instead of an error.
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->command.has_value());
  EXPECT_EQ(cli::to_debug(*c), "Cli { command: None }");

  // Gives the first required value and leaves out the second, so the message must name time_spec
  // and not self_id.
  cli::Matches alarm;
  alarm.subcommand_name = "new-alarm";
  alarm.subcommand = std::make_unique<cli::Matches>();
  alarm.subcommand->values["self_id"] = {"alpha"};
  r = cli::commands_from_matches(alarm);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, cli::ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: time_spec");

  // Only one of the flags is present. A flag missing from the map counts as an argument not
  // provided, not as false, so whatever fills the matches has to record unset flags as well.
  cli::Matches list;
  list.subcommand_name = "list";
  list.subcommand = std::make_unique<cli::Matches>();
  list.subcommand->flags["all"] = true;
  r = cli::commands_from_matches(list);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the following required argument was not provided: offline");

  // The same check one level down: the error of a nested conversion must come out unchanged
  // through live.
  cli::Matches live;
  live.subcommand_name = "live";
  live.subcommand = std::make_unique<cli::Matches>();
  live.subcommand->subcommand_name = "fork";
  live.subcommand->subcommand = std::make_unique<cli::Matches>();
  live.subcommand->subcommand->values["src"] = {"alpha"};
  r = cli::commands_from_matches(live);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the following required argument was not provided: new_id");

  // Reuses the matches built for fork and changes only the name. The unknown name is what gets
  // reported, not the new_id that is still missing.
  live.subcommand->subcommand_name = "timed-pulse";
  r = cli::commands_from_matches(live);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the subcommand 'timed-pulse' wasn't recognized");
}

// Runs the real program to check what callers see: exit status, and which stream the text goes to.
// Status 0 is for output that was asked for, 2 for a bad command line, and 1 for the two commands
// at the end, which parse but are not carried out.
TEST(CliBinary, ExitStatuses) {
  // Help that was asked for goes to standard output, with nothing on standard error, so it can be
  // piped.
  auto help = testenv::run_kez({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: kez"), std::string::npos);
  EXPECT_TRUE(help.err.empty());

  // No arguments at all must give byte for byte the same output as --help, and also count as
  // success.
  auto none = testenv::run_kez({});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, help.out);

  auto version = testenv::run_kez({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kez " + std::string(common::version::kVersion) + "\n");

  // A usage error leaves standard output empty, so a script reading it never mistakes an error
  // text for data.
  auto bad = testenv::run_kez({"list", "--all", "--offline"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("excludes"), std::string::npos);

  // The line is valid, so the status must not be 2. The message quotes the command that was asked
  // for.
  auto unbuilt = testenv::run_kez({"vrd-setup"});
  EXPECT_EQ(unbuilt.status, 1);
  EXPECT_TRUE(unbuilt.out.empty());
  EXPECT_NE(unbuilt.err.find("'vrd-setup'"), std::string::npos);

  // For a nested command the message carries both words, since 'pulse-wait' alone would not tell
  // which level was meant. The 5 is a valid number of seconds, so the parse itself succeeds.
  auto live_unbuilt = testenv::run_kez({"live", "pulse-wait", "5"});
  EXPECT_EQ(live_unbuilt.status, 1);
  EXPECT_NE(live_unbuilt.err.find("'live pulse-wait'"), std::string::npos);
}

}  // namespace
