# The plug-in's SessionStart hook in real sessions: the exports reach the
# session's shell, a live perch of the project shows its blocks and stored
# context in the first request, a resumed session is shown them again, and a
# clear re-orients the session to its perch and asks the Psyche for an echo
# commune of the session before it.
export ZUT_HOME=$E2E_DIR/zut
kezery=$ZUT_HOME/kezery

# A live perch of the project that belongs to no one Claude Code process, its
# listener stopped, with stored context.
mkdir -p "$kezery/ridge" "$ZUT_HOME/psyches/tracked/agents/ridge"
printf '{"kez_id":"ridge","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":"BUSY","session_id":"","state":"live"}' \
  >"$kezery/ridge/info.json"
: >"$kezery/ridge/ready"
printf 'Ridge keeps the RIDGE-CONTEXT-MARKER notes.\n\n\n' >"$ZUT_HOME/psyches/tracked/agents/ridge/live_context.md"

start_mock A '[{"bash": "echo \"kez is $KEZ and live is $LIVE\""}, {"text": "noted"}, {"text": "again"}]'
run_claude A "where is kez"
first=$(request_text A 1)
expect_in "$first" '<kez-active-perch id="ridge" live="true">' "live block"
expect_in "$first" '<psyche-context id="ridge">' "stored context block"
expect_in "$first" 'RIDGE-CONTEXT-MARKER notes.</psyche-context>' "stored context"
expect_in "$first" '<kez_orphan_warning id="ridge">' "orphan warning"
second=$(request_text A 2)
expect_in "$second" "kez is $KEZ_PLUGIN/bin/kez and live is $KEZ_PLUGIN/bin/kez live" "exports in the shell"
[[ -f $E2E_DIR/A/work/.claude/LIVE_AGENT_IDS.json ]] || fail "no agent-id list after the re-attachment"

# The same session resumed: its new start shows the blocks again, with the
# context as stored now.
printf 'Ridge moved on: RIDGE-RESUMED-MARKER.\n' >"$ZUT_HOME/psyches/tracked/agents/ridge/live_context.md"
sid=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).session_id)' "$E2E_DIR/A.result.json")
run_claude A "and now" --resume "$sid"
resumed=$(request_text A 3)
expect_in "$resumed" 'RIDGE-RESUMED-MARKER.</psyche-context>' "context on resume"

# One process, three prompts: the first makes this session's own live perch,
# the second clears the conversation, the third shows what the cleared
# session was told.
rm -rf "$kezery/ridge"
start_mock B '[{"bash": "kez setup cove >/dev/null 2>&1 && sed -i \"s/\\\"state\\\":\\\"listener\\\"/\\\"state\\\":\\\"live\\\"/\" \"$ZUT_HOME/kezery/cove/info.json\" && echo made"}, {"text": "made it"}, {"text": "after the clear"}]'
# Each prompt goes in once the one before it has its result.
start_session B
for p in "make the perch" "/clear" "what now"; do say B "$p"; done
end_session B
last=$(request_text B "$(requests B)")
expect_in "$last" '<morvane-reorientation id="cove" live="true">' "re-orientation after the clear"
[[ $(pending cove-psyche) == 1 ]] || fail "no echo-commune request for the Psyche"
body=$(sqlite3 "$kezery/cove-psyche/spool.db" "SELECT from_id || ' ' || body FROM messages")
[[ $body == "cove FIRE_ECHO_COMMUNE_NOW prior_session="*" forward_to_self=true source=clear" ]] ||
  fail "echo-commune request: $body"

# The session's SessionEnd hook may have taken its perch out of service: the
# client does not wait for that hook, and may end it when it exits itself.
# Ridge's stored context was laid by hand, in a folder of the store that is
# no worktree of it.
doctor_finds_only '?perch:cove: OFFLINE self perch' '?tracked:agents/ridge: plain folder'
