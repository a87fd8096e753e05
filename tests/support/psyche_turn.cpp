// One Claude turn of a Psyche, as the wrapper makes it, for the end-to-end
// case with the real client: `kez_test_psyche_turn SELF_ID SESSION MESSAGE`
// prints "exit=<code>" and "reply=<reply>" (or "reply=(none)") and ends with
// status 0 when the turn could be run at all.

#include <cstdio>
#include <string>

#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/turn.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kez_test_psyche_turn SELF_ID SESSION MESSAGE\n");
    return 2;
  }
  auto state = live::wrapper::new_wrapper_state(argv[1], 0, 1, "e2e");
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 2;
  }
  state->session_uuid = argv[2];
  const auto turn = live::wrapper::resume_session_with_exit(*state, argv[3]);
  std::printf("exit=%d\nreply=%s\n", turn.exit_code, turn.reply ? turn.reply->c_str() : "(none)");
  return turn.exit_code == -1 ? 1 : 0;
}
