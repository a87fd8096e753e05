#include "cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_env.hpp"

namespace {

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words{"kez"};
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

struct Accepted {
  std::vector<std::string> args;  // after the program name
  std::string debug;              // the command's diagnostic form
};

std::string parsed(const std::vector<std::string>& args) {
  std::vector<std::string> full{"kez"};
  full.insert(full.end(), args.begin(), args.end());
  auto r = cli::parse_cli(full);
  if (!r) return "ERROR: " + r.error().message;
  if (!r->command) return "NO COMMAND";
  return cli::to_debug(*r->command);
}

std::vector<std::string> w(const std::string& line) {
  auto words = split(line);
  words.erase(words.begin());
  return words;
}

TEST(CliParse, AcceptedCommandLines) {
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
      {w("deliver beta"), R"(Send { target: "beta", from: None, reply_to: None, deferred: false })"},
      {w("send beta alpha --reply-to gamma --deferred"),
       R"(Send { target: "beta", from: Some("alpha"), reply_to: Some("gamma"), deferred: true })"},
      {w("ring beta"), R"(Ring { target: "beta", from: None })"},
      {w("ask beta alpha"), R"(Ring { target: "beta", from: Some("alpha") })"},
      {w("list"), "List { all: false, offline: false, here: false, verbose: false }"},
      {w("list --verbose"), "List { all: false, offline: false, here: false, verbose: true }"},
      {w("list --all --verbose"), "List { all: true, offline: false, here: false, verbose: true }"},
      {w("list --offline --here"), "List { all: false, offline: true, here: true, verbose: false }"},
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
      {w("live start alpha --period 0"), R"(Live { command: Start { id: "alpha", period: Some(0) } })"},
      {w("live stop"), "Live { command: Stop { id: None, all: false } }"},
      {w("live stop --all"), "Live { command: Stop { id: None, all: true } }"},
      {w("live list --verbose"),
       "Live { command: List { all: false, offline: false, here: false, verbose: true } }"},
      {w("live list --all --here --verbose"),
       "Live { command: List { all: true, offline: false, here: true, verbose: true } }"},
      {w("live commune"), "Live { command: Commune { self_id: None } }"},
      {w("live pulse-wait 0"), "Live { command: PulseWait { seconds: 0 } }"},
      {w("live list-psyches"), "Live { command: ListPsyches }"},
      {w("live psyche-download alpha"), R"(Live { command: PsycheDownload { self_id: Some("alpha") } })"},
      {w("live clear-psyche"), "Live { command: ClearPsyche { self_id: None } }"},
      {w("live suppress-drift alpha proj"),
       R"(Live { command: SuppressDrift { self_id: "alpha", project: "proj" } })"},
      {w("live revive alpha --period 60"), R"(Live { command: Revive { id: "alpha", period: Some(60) } })"},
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
      {w("live amend-signoff alpha"), R"(Live { command: AmendSignoff { self_id: "alpha", message: [] } })"},
      {w("live fork alpha alpha-2"),
       R"(Live { command: Fork { src: "alpha", new_id: "alpha-2", period: None } })"},
      {w("live fork alpha alpha-2 --period 120"),
       R"(Live { command: Fork { src: "alpha", new_id: "alpha-2", period: Some(120) } })"},
      {w("live pick-spec"), "Live { command: PickSpec { resolve: None } }"},
      {w("live pick-spec --resolve beta"), R"(Live { command: PickSpec { resolve: Some("beta") } })"},
      // Words that name sibling subcommands are plain values here.
      {w("send poll setup"), R"(Send { target: "poll", from: Some("setup"), reply_to: None, deferred: false })"},
  };
  for (const auto& c : cases) {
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
  EXPECT_EQ(cli::table_mismatches(), std::vector<std::string>{});
  EXPECT_EQ(cli::top_level_names().size(), std::variant_size_v<cli::Commands>);
  EXPECT_EQ(cli::live_names().size(), std::variant_size_v<cli::LiveCommands>);
}

// What a parse gave, in one text: the command's diagnostic form, or the
// error's kind and message.
std::string outcome(const common::Result<cli::Cli, cli::Error>& r) {
  if (!r)
    return "ERROR " + std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().message;
  return r->command ? cli::to_debug(*r->command) : "NO COMMAND";
}

// A line of words alone skips the parser: every command, with up to three
// words among ones that name commands, look like values or are plain, parses
// to what the whole parser makes of the same line, accepted or not.
TEST(CliParse, WordsAloneParseAsTheWholeParserParsesThem) {
  const std::vector<std::string> pool = {"alpha", "send", "help", "listen", "x=y", "42", "\u00e9"};
  std::vector<std::vector<std::string>> tails = {{}};
  for (std::size_t length = 1; length <= 3; ++length) {
    std::vector<std::vector<std::string>> longer;
    for (const auto& tail : tails) {
      if (tail.size() != length - 1) continue;
      for (const auto& word : pool) {
        auto next = tail;
        next.push_back(word);
        longer.push_back(std::move(next));
      }
    }
    tails.insert(tails.end(), longer.begin(), longer.end());
  }
  std::size_t accepted = 0;
  for (const auto& name : cli::top_level_names()) {
    for (const auto& tail : tails) {
      std::vector<std::string> line = {"kez", std::string(name)};
      line.insert(line.end(), tail.begin(), tail.end());
      const auto quick = cli::parse_cli(line);
      if (quick) ++accepted;
      std::string text;
      for (const auto& word : line) text += word + " ";
      ASSERT_EQ(outcome(quick), outcome(cli::parse_cli_in_full(line))) << text;
    }
  }
  // Enough of the lines were commands for the comparison to mean something.
  EXPECT_GT(accepted, 100u);
}

struct Rejected {
  std::string line;
  cli::ErrorKind kind;
};

TEST(CliParse, RejectedCommandLines) {
  using K = cli::ErrorKind;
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
      // A hook word with anything after it goes through the whole parser.
      {"hook-check extra", K::UnknownArgument},
      {"hook-prompt --session x", K::UnknownArgument},
  };
  for (const auto& c : cases) {
    auto r = cli::parse_cli(split(c.line));
    ASSERT_FALSE(r.ok()) << "kez " << c.line << " was accepted: "
                         << (r->command ? cli::to_debug(*r->command) : "no command");
    EXPECT_FALSE(r.error().is_output()) << "kez " << c.line;
    EXPECT_EQ(r.error().exit_code(), 2) << "kez " << c.line;
    if (c.kind != K::Other) {
      EXPECT_EQ(r.error().kind, c.kind) << "kez " << c.line << ": " << r.error().message;
    }
    EXPECT_FALSE(r.error().message.empty());
  }
}

// The visible subcommands in the help listing, in order.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream in(help);
  bool in_list = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Subcommands:", 0) == 0) {
      in_list = true;
      continue;
    }
    if (in_list && line.rfind("  ", 0) == 0) {
      std::istringstream l(line);
      std::string name;
      l >> name;
      names.push_back(name);
    } else if (in_list && !line.empty()) {
      in_list = false;
    }
  }
  return names;
}

TEST(CliHelp, ListsVisibleSubcommandsInOrder) {
  for (const std::string line : {"--help", "-h", "help", ""}) {
    auto r = cli::parse_cli(split(line));
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind, cli::ErrorKind::DisplayHelp) << line;
    const std::vector<std::string> expected = {
        "setup", "poll", "send", "ring", "list", "whoami", "stop", "cleanup-session",
        "vrd-setup", "reboot", "session-resume", "plugin-session-start", "live", "new-alarm",
        "list-working", "doctor", "help"};
    EXPECT_EQ(listed_commands(r.error().message), expected) << line;
    for (const char* hidden : {"deliver", "hook-check", "_psyche-wrapper", "stash"}) {
      EXPECT_EQ(r.error().message.find(hidden), std::string::npos) << hidden;
    }
  }
}

TEST(CliHelp, LiveHelpAndSubcommandHelp) {
  for (const std::string line : {"live", "live --help", "help live", "live help"}) {
    auto r = cli::parse_cli(split(line));
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind, cli::ErrorKind::DisplayHelp) << line;
    auto names = listed_commands(r.error().message);
    ASSERT_EQ(names.size(), 16u) << line;
    EXPECT_EQ(names.front(), "start");
    EXPECT_EQ(names[14], "pick-spec");
    EXPECT_EQ(names.back(), "help");
  }
  for (const std::string line : {"help poll", "poll --help", "poll -h", "poll alpha --bogus -h"}) {
    auto r = cli::parse_cli(split(line));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, cli::ErrorKind::DisplayHelp) << line;
    EXPECT_NE(r.error().message.find("Poll for incoming messages"), std::string::npos) << line;
    EXPECT_NE(r.error().message.find("TCP accept timeout in milliseconds (default: 500)"),
              std::string::npos);
  }
  auto r = cli::parse_cli(split("help live fork"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("kez live fork"), std::string::npos);
  EXPECT_NE(r.error().message.find("must not already have an kezery perch"), std::string::npos);
  // An alias reaches its subcommand's help too.
  r = cli::parse_cli(split("help deliver"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("fire-and-forget"), std::string::npos);
}

// A hidden command's help says what it does, as every other one does.
TEST(CliHelp, EchoCommuneSaysWhatItDoes) {
  auto r = cli::parse_cli(split("_echo-commune --help"));
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind, cli::ErrorKind::DisplayHelp);
  const std::string& help = r.error().message;
  EXPECT_EQ(help.find("Phase"), std::string::npos) << help;
  for (const char* said : {"summarise what Self's session wrote since the last commune",
                           "summarise even when nothing new was written",
                           "Send the summary to Self's inbox as well as to the Psyche"}) {
    EXPECT_NE(help.find(said), std::string::npos) << said << "\n" << help;
  }
}

TEST(CliHelp, VersionOnTheRootOnly) {
  for (const std::string line : {"-V", "--version"}) {
    auto r = cli::parse_cli(split(line));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, cli::ErrorKind::DisplayVersion);
    EXPECT_EQ(r.error().message, "kez 1.11.6");
  }
  EXPECT_FALSE(cli::parse_cli(split("live -V")).ok());
  EXPECT_EQ(cli::parse_cli(split("live --version")).error().kind, cli::ErrorKind::UnknownArgument);
}

TEST(CliConvert, ErrorsOfTheConversion) {
  cli::Matches none;
  auto r = cli::commands_from_matches(none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, cli::ErrorKind::MissingSubcommand);
  EXPECT_EQ(r.error().message, "a subcommand is required but one was not provided");

  cli::Matches unknown;
  unknown.subcommand_name = "frob";
  unknown.subcommand = std::make_unique<cli::Matches>();
  r = cli::commands_from_matches(unknown);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, cli::ErrorKind::InvalidSubcommand);
  EXPECT_EQ(r.error().message, "the subcommand 'frob' wasn't recognized");
  // cli_from_matches never fails on names outside the table.
  auto c = cli::cli_from_matches(unknown);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->command.has_value());
  EXPECT_EQ(cli::to_debug(*c), "Cli { command: None }");

  cli::Matches alarm;
  alarm.subcommand_name = "new-alarm";
  alarm.subcommand = std::make_unique<cli::Matches>();
  alarm.subcommand->values["self_id"] = {"alpha"};
  r = cli::commands_from_matches(alarm);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, cli::ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: time_spec");

  cli::Matches list;
  list.subcommand_name = "list";
  list.subcommand = std::make_unique<cli::Matches>();
  list.subcommand->flags["all"] = true;
  r = cli::commands_from_matches(list);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the following required argument was not provided: offline");

  cli::Matches live;
  live.subcommand_name = "live";
  live.subcommand = std::make_unique<cli::Matches>();
  live.subcommand->subcommand_name = "fork";
  live.subcommand->subcommand = std::make_unique<cli::Matches>();
  live.subcommand->subcommand->values["src"] = {"alpha"};
  r = cli::commands_from_matches(live);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the following required argument was not provided: new_id");

  live.subcommand->subcommand_name = "timed-pulse";
  r = cli::commands_from_matches(live);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the subcommand 'timed-pulse' wasn't recognized");
}

TEST(CliBinary, ExitStatuses) {
  auto help = testenv::run_kez({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: kez"), std::string::npos);
  EXPECT_TRUE(help.err.empty());

  auto none = testenv::run_kez({});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, help.out);

  auto version = testenv::run_kez({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kez 1.11.6\n");

  auto bad = testenv::run_kez({"list", "--all", "--offline"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("excludes"), std::string::npos);

  auto unbuilt = testenv::run_kez({"vrd-setup"});
  EXPECT_EQ(unbuilt.status, 1);
  EXPECT_TRUE(unbuilt.out.empty());
  EXPECT_NE(unbuilt.err.find("'vrd-setup'"), std::string::npos);

  auto live_unbuilt = testenv::run_kez({"live", "pulse-wait", "5"});
  EXPECT_EQ(live_unbuilt.status, 1);
  EXPECT_NE(live_unbuilt.err.find("'live pulse-wait'"), std::string::npos);
}

}  // namespace
