# `_echo-commune` with the real client as its summary run: a first session
# leaves a transcript; the summary run's request carries its excerpt and
# Self's stored context, and the two briefs of the answer arrive in the
# Psyche's spool in order.
export ZUT_HOME=$E2E_DIR/zut
start_mock A '[{"text": "the parser fix is in"}]'
run_claude A "please fix the parser E2E_EXCERPT_MARKER"
session=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).session_id)' \
  "$E2E_DIR/A.result.json")
work=$E2E_DIR/A/work

# Self's perch record names the session's folder; its stored live context
# waits in the tracked store.
mkdir -p "$ZUT_HOME/kezery/alpha" "$ZUT_HOME/psyches/tracked/agents/alpha"
printf '{"kez_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"live","pid":1,"session_id":"%s","state":"live","cwd":"%s"}' \
  "$session" "$work" >"$ZUT_HOME/kezery/alpha/info.json"
printf 'E2E_STORED_LIVE_MARKER' >"$ZUT_HOME/psyches/tracked/agents/alpha/live_context.md"

start_mock S '[{"text": "<brief>first brief</brief>\n<brief>second brief</brief>"}]'
client_env A
api_vars_for S
(
  cd "$work"
  env "${client_vars[@]}" "${api_vars[@]}" PATH="$(dirname "$CLAUDE_BIN"):$(dirname "$KEZ_BIN"):$PATH" \
    timeout 200 "$KEZ_BIN" _echo-commune "$session" alpha alpha-psyche 2>"$E2E_DIR/echo.stderr"
) || fail "_echo-commune failed: $(cat "$E2E_DIR/echo.stderr")"

asked=$(request_text S 1)
expect_in "$asked" 'please fix the parser E2E_EXCERPT_MARKER' "summary run's excerpt"
expect_in "$asked" 'the parser fix is in' "summary run's excerpt of the reply"
expect_in "$asked" $'CURRENT_LIVE_CONTEXT:\nE2E_STORED_LIVE_MARKER' "summary run's context blocks"

bodies=$(sqlite3 "$ZUT_HOME/kezery/alpha-psyche/spool.db" "SELECT body FROM messages ORDER BY id")
[[ $(wc -l <<<"$bodies") == 2 ]] || fail "expected two briefs in the Psyche's spool: $bodies"
first=$(sed -n 1p <<<"$bodies")
second=$(sed -n 2p <<<"$bodies")
expect_in "$first" '<EVENT type="echo_commune" from="alpha-psyche"' "first brief's envelope"
[[ $first == *'>first brief</EVENT>' ]] || fail "first brief: $first"
[[ $second == *'>second brief</EVENT>' ]] || fail "second brief: $second"
# The next run of this session reads on from the end of what this one read.
transcript=$(find "$E2E_DIR" -name "$session.jsonl" -print -quit)
read_to=$(jq -r --arg s "$session" '.[$s]' "$ZUT_HOME/kezery/alpha/.echo-commune-read.json")
[[ $read_to == "$(stat -c %s "$transcript")" ]] || fail "the read offset did not move: $read_to"

doctor_finds_only 'perch:alpha: OFFLINE self perch'
