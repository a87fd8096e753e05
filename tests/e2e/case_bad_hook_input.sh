# Hooks given bad input, and a damaged perch record, inside a real session
# whose perch has a message waiting: the session goes on, no block is shown,
# and the message stays pending.
export ZUT_HOME=$E2E_DIR/zut
mkdir -p "$ZUT_HOME/kezery/broken"
printf '{"kez_id":"broken","pid":' >"$ZUT_HOME/kezery/broken/info.json"
touch "$ZUT_HOME/kezery/broken/ready"
node -e '
  const kez = process.argv[1];
  require("fs").writeFileSync(process.argv[2], JSON.stringify({hooks: {
    SessionStart: [{hooks: [{type: "command",
                             command: `${kez} setup alpha 2>/dev/null && echo "wait for me" | ${kez} send alpha bob 2>/dev/null`}]}],
    UserPromptSubmit: [{hooks: [{type: "command", command: `printf "not json" | ${kez} hook-prompt`}]}],
    PreToolUse: [{matcher: "*", hooks: [{type: "command", command: `${kez} hook-check </dev/null`},
                                         {type: "command", command: `head -c 3000000 /dev/zero | tr "\\0" x | ${kez} hook-check`}]}]}}));
' "$KEZ_BIN" "$E2E_DIR/settings.json"
start_mock A '[{"bash": "echo still working"}, {"text": "finished"}]'
# Only the hooks above run: the plug-in's own hooks, given good input, would
# show the waiting message.
E2E_WITHOUT_PLUGIN=1 run_claude A "carry on" --settings "$E2E_DIR/settings.json"
[[ $(requests A) == 2 ]] || fail "expected 2 requests, saw $(requests A)"
second=$(request_text A 2)
expect_in "$second" 'still working' "tool result"
expect_not_in "$second" '<kez_messages>' "hook block"
[[ $(pending alpha) == 1 ]] || fail "the waiting message was taken: $(pending alpha) pending"
first=$(request_text A 1)
expect_not_in "$first" 'wait for me' "the waiting message"
