// The plug-in's skills against the texts that sessions are shown: every slash
// command those texts name is a skill of the plug-in, and every skill writes
// its shell commands so that they run as written; and the built plug-in's
// manifest against its program.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/base/version.hpp"
#include "kez/primer.hpp"
#include "kez/resume.hpp"
#include "live/context/context.hpp"
#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kSkills =
    platform::path_from_utf8(KEZ_TESTS_DIR).parent_path() / "plugin" / "skills";

// The plug-in folder the build made, whose manifest the client goes by.
const fs::path kBuiltPlugin = platform::path_from_utf8(KEZ_BUILT_PLUGIN_DIR);

// The slash commands a text names: "/zut:NAME", and "/NAME" in backquotes.
std::set<std::string> named_commands(const std::string& text) {
  std::set<std::string> names;
  static const std::regex prefixed("/zut:([a-z-]+)");
  static const std::regex bare("`/([a-z-]+)`");
  for (const auto* pattern : {&prefixed, &bare}) {
    for (std::sregex_iterator it(text.begin(), text.end(), *pattern), end; it != end; ++it) {
      names.insert((*it)[1].str());
    }
  }
  return names;
}

std::vector<fs::path> skill_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kSkills))
    files.push_back(entry.path() / "SKILL.md");
  return files;
}

TEST(PluginSkills, EverySlashCommandTheSessionTextsNameIsASkill) {
  const std::string texts = kez::resume::listener_block("wren") + kez::resume::live_block("wren") +
                            kez::resume::orphan_block("wren") + kez::primer::build_primer_body();
  const auto names = named_commands(texts);
  // The texts name these, the client's own /clear aside.
  EXPECT_EQ(names, (std::set<std::string>{"clear", "commune", "force-stop", "list-agents", "listen",
                                          "live", "send", "signoff"}));
  for (const auto& name : names) {
    if (name == "clear") continue;
    const fs::path file = kSkills / name / "SKILL.md";
    ASSERT_TRUE(fs::exists(file)) << name;
    EXPECT_NE(testenv::read_text(file).find("\nname: " + name + "\n"), std::string::npos) << name;
  }
}

// The live skill reads what the agent knows with `live psyche-download`:
// it tells the session what each answer that is not the payload means.
TEST(PluginSkills, TheLiveSkillTellsEveryAnswerOfTheDownload) {
  const std::string text = testenv::read_text(kSkills / "live" / "SKILL.md");
  for (auto prefix : {live::context::NO_CONTEXT_PREFIX, live::context::TRACKED_STORE_FAILED_PREFIX,
                      live::context::CONTEXT_UNREADABLE_PREFIX}) {
    EXPECT_NE(text.find("`" + std::string(prefix)), std::string::npos) << prefix;
  }
}

// A variable holding a path is written in double quotes, where the shell
// keeps it one word; one in backquotes alone is a name in the prose. $LIVE
// holds two words, so no quoted form of it runs: the skills write
// "$KEZ" live instead.
TEST(PluginSkills, CommandsQuoteEveryVariableAndRecordTheSessionsId) {
  static const std::regex variable(R"(\$[A-Z_]+)");
  for (const auto& file : skill_files()) {
    const std::string text = testenv::read_text(file);
    SCOPED_TRACE(platform::path_utf8(file));
    for (std::sregex_iterator it(text.begin(), text.end(), variable), end; it != end; ++it) {
      const auto at = static_cast<std::size_t>(it->position());
      const std::string name = it->str();
      EXPECT_NE(name, "$LIVE");
      if (name == "$ARGUMENTS") continue;  // filled in by the client, inside its quotes
      const bool quoted =
          at > 0 && text[at - 1] == '"' && text.compare(at + name.size(), 1, "\"") == 0;
      const bool named =
          at > 0 && text[at - 1] == '`' && text.compare(at + name.size(), 1, "`") == 0;
      EXPECT_TRUE(quoted || named) << name << " at " << at;
    }
    // A listener started for the session records the session's own id.
    for (std::size_t at = text.find("--setup"); at != std::string::npos;
         at = text.find("--setup", at + 1)) {
      const auto line_end = text.find('`', at);
      EXPECT_NE(text.substr(at, line_end - at).find("--session-id \"$KEZ_SESSION_ID\""),
                std::string::npos)
          << text.substr(at, line_end - at);
    }
  }
}

// The client installs and updates the plug-in by its manifest's version,
// and the program hands over to a newer copy by the same number: the two
// are the one version the build was given.
TEST(PluginManifest, NamesTheVersionOfTheProgramBesideIt) {
  const auto manifest = nlohmann::json::parse(
      testenv::read_text(kBuiltPlugin / ".claude-plugin" / "plugin.json"), nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest.value("version", ""), std::string(common::version::kVersion));
  EXPECT_EQ(manifest.value("name", ""), "zut");
  EXPECT_FALSE(fs::exists(kBuiltPlugin / ".claude-plugin" / "plugin.json.in"));
  const auto version =
      testenv::run(kBuiltPlugin / "bin" / testenv::kez_binary().filename(), {"--version"});
  EXPECT_EQ(version.out, "kez " + std::string(common::version::kVersion) + "\n");
}

}  // namespace
