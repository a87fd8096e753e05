/*
 * Puts the primer text together around the version and keeps the record that limits it to one
 * showing. The two halves do not call each other: building the text neither checks nor makes the
 * record, so a caller has to claim the showing first and print only when the claim succeeds.
 */
#include "kez/primer.hpp"

#include <string_view>

#include "cli.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"

namespace kez::primer {

namespace {

constexpr std::string_view kHead =
    "<zut-primer>\n"
    "  <version>";
// Begins by closing the version element that kHead leaves open, so nothing but the version may go
// between the two. The promise below that the primer stays suppressed rests on the record file,
// not on the model remembering it.
constexpr std::string_view kTail =
    "</version>\n"
    "  <instructions>\n"
    "The ZUT plugin was just installed on this machine. This is a one-time primer prompt.\n"
    "\n"
    "Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do "
    "not paraphrase):\n"
    "  1. \"Yes\" \u2014 show the primer\n"
    "  2. \"Skip\" \u2014 skip the primer\n"
    "\n"
    "Question wording (verbatim): \"The ZUT plugin is installed! Do you want a brief primer?\"\n"
    "\n"
    "If the user picks \"Yes\", reply in chat with EXACTLY the content below, inside a fenced "
    "``` code block to preserve monospace alignment. Do NOT paraphrase, do NOT add commentary "
    "before or after, do NOT renumber the steps, do NOT change the slash command names:\n"
    "\n"
    "--- ZUT Getting Started ---\n"
    "1. Start a live agent: Call `/live` in any session\n"
    "2. `/clear` whenever you want: Your live agent will retain the important details across "
    "sessions.\n"
    "3. Capture context: if you want to make sure an agent remembers something, use `/commune`. "
    "This happens routinely in the background, too\n"
    "4. Message other agents: check availability with `/list-agents`, and message with `/send`. "
    "Or simply have your live agent do it!\n"
    "5. End the session. You can call `/signoff` for a clean finish, or just close out. If your "
    "PC is running, the live agent's background \"psyche\" will capture everything from before "
    "the session ended\n"
    "\n"
    "If the user picks \"Skip\", reply with a single brief acknowledgment (one short sentence) "
    "and continue with whatever the user does next.\n"
    "\n"
    "Either way, do NOT re-prompt the primer in this or any future session \u2014 the primer is "
    "suppressed forever after this invocation.\n"
    "  </instructions>\n"
    "</zut-primer>";

}  // namespace

std::string build_primer_body() {
  std::string body(kHead);
  body += cli::kVersion;
  body += kTail;
  return body;
}

std::filesystem::path shown_record_path() { return common::kezery::zut_home() / "primer-shown"; }

// Creating the file is itself the test: with a separate look for it first, two sessions starting
// together could both find it missing and both show the primer. The version inside is not compared
// here, so a record left by an earlier version also blocks the showing.
bool claim_showing() {
  return common::atomic_write::create_exclusive(
      shown_record_path(), std::string("{\"version\":\"") + std::string(cli::kVersion) + "\"}");
}

}  // namespace kez::primer
