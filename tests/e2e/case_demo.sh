# The README's first command on the build at hand (scripts/demo, which then
# installs and builds nothing): it shows the message road and a live agent's
# life with the real client against the stand-in model, and leaves nothing
# behind: no process it started, no file outside its own temporary folder
# (a home, a current folder and a temporary folder of the case's own stay
# empty).
demo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/demo
mkdir -p "$E2E_DIR/home" "$E2E_DIR/cwd" "$E2E_DIR/tmp"
out=$(cd "$E2E_DIR/cwd" &&
  env -u ZUT_HOME -u XDG_DATA_HOME -u CLAUDE_CONFIG_DIR HOME="$E2E_DIR/home" TMPDIR="$E2E_DIR/tmp" \
    KEZ_PLUGIN="$KEZ_PLUGIN" CLAUDE_BIN="$CLAUDE_BIN" bash "$demo" 2>&1) ||
  fail "the demo failed: $out"

# Nothing left: every process the demo started carried its folder in its
# environment.
left=$(grep -lsF "$E2E_DIR/tmp/" /proc/[0-9]*/environ || true)
[[ -z $left ]] || fail "the demo left processes running: $(for f in $left; do
  tr '\0' ' ' <"${f%environ}cmdline"
  echo
done)"
for folder in home cwd tmp; do
  [[ -z $(ls -A "$E2E_DIR/$folder") ]] ||
    fail "the demo left files in $folder: $(find "$E2E_DIR/$folder" | head -20)"
done

# The message road.
expect_in "$out" '<EVENT type="msg" from="alice">hello bob, this is alice</EVENT>' "bob's poll"
expect_in "$out" '<kez_message from="alice" priority="high">lunch at noon?</kez_message>' \
  "carol's prompt hook"
# The live agent, each step in its order, and what it stored.
expect_in "$out" 'the real Claude Code client' "the demo's words on the client"
expect_in "$out" 'a local stand-in for the model' "the demo's words on the model"
live=${out#*LIVE:alpha (gen 1, wrapper pid }
[[ $live != "$out" ]] || fail "the agent did not start: $out"
answer=${live#*Not yet: alpha is fixing the rounding of cart totals.}
[[ $answer != "$live" ]] || fail "bob got no answer from the Psyche after the start: $out"
# Delivered to the Psyche's listening poll, or spooled when it is between two
# of its polls (a busy machine): both reach its next turn.
communed=${answer#*COMMUNED:alpha-psyche (}
[[ $communed != "$answer" ]] || fail "the commune did not follow the answer: $out"
signed=${communed#*SIGNED_OFF:alpha (psyche notified)}
[[ $signed != "$communed" ]] || fail "the signoff did not follow the commune: $out"
stored=${signed#*agents/alpha/live_context.md in the store)}
[[ $stored != "$signed" ]] || fail "the stored context was not shown after the signoff: $out"
expect_in "$stored" 'alpha works on the shop with the user. bob waits for the checkout page.' \
  "the Psyche's final save"
expect_in "$stored" $'## From Self: signoff (written ' "Self's final words"
expect_in "$stored" 'Done for today.' "Self's final words"
