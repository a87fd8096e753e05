# The fork path of `/zut:live` in the real client: the project's one agent
# runs, so the picker offers to fork it; the session forks it as the
# command's text says and goes on as a start does (its listener, what the
# agent knows). The forked agent then runs on, its Self attached to that
# session, well past the grace a wrapper gives a Self it finds gone, and its
# Psyche answers a message, while the source agent runs on untouched.
export ZUT_HOME=$E2E_DIR/zut
kez=$KEZ_PLUGIN/bin/kez
work=$E2E_DIR/S/work
mkdir -p "$work"

# The session's listener, by the pid its perch record gives while it listens.
listener_pid() {
  local pid
  pid=$(grep -o '"pid":[0-9]*' "$ZUT_HOME/kezery/beta/info.json" 2>/dev/null | cut -d: -f2)
  [[ -n $pid ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q ' poll beta ' && echo "$pid"
}
# Whatever a failed check leaves running ends with the case.
end_case() {
  "$kez" live stop --all >/dev/null 2>&1 || true
  local pid
  pid=$(listener_pid) && kill "$pid" 2>/dev/null
  [[ -z ${owner_pid:-} ]] || kill "$owner_pid" 2>/dev/null || true
  stop_mocks
}
trap end_case EXIT

# Each Psyche's runs find the real client on the search path, pointed at a
# mock of their own.
start_mock A '[{"text": "ready"}]'
psyche_client A "$E2E_DIR/bin-A"
start_mock B '[{"text": "ready"},
  {"text": "noted\n[[REPLY]]\nE2E_FORK_REPLY\n[[/REPLY]]"},
  {"text": "noted\n[[REPLY]]\nE2E_FORK_REPLY\n[[/REPLY]]"},
  {"text": "noted\n[[REPLY]]\nE2E_FORK_REPLY\n[[/REPLY]]"}]'
psyche_client B "$E2E_DIR/bin-B"

# The source agent, live in the session's project, its Self owned by a
# shell that lives as long as the case: the wrapper's watch judges Self by
# that owner, and a shell that had already ended would make the source an
# orphan as soon as a slow machine lets its first watch run out.
mkfifo "$E2E_DIR/alpha.started"
(started=0
  { cd "$work" && "$kez" setup alpha >/dev/null 2>&1 &&
    PATH=$E2E_DIR/bin-A:$PATH "$kez" live start alpha >"$E2E_DIR/alpha.start" 2>&1; } || started=$?
  echo "$started" >"$E2E_DIR/alpha.started"
  exec sleep 600) &
owner_pid=$!
[[ $(cat "$E2E_DIR/alpha.started") == 0 ]] ||
  fail "the source agent did not start: $(cat "$E2E_DIR/alpha.start")"
mkdir -p "$ZUT_HOME/psyches/tracked/agents/alpha"
printf 'E2E_ALPHA_KNOWS\n' >"$ZUT_HOME/psyches/tracked/agents/alpha/live_context.md"
alpha_pid=$(cat "$ZUT_HOME/status/.psyche-wrapper-alpha.pid")
alpha_record=$(cat "$ZUT_HOME/kezery/alpha/info.json")

# The session's model runs the command's steps, each command as the text
# writes it; the user's answers (fork alpha, as beta) stand in the script.
# The listener takes its one-shot form, run in the background, as a session
# without the Monitor tool runs it: one run of `claude -p` waits for it.
node -e '
  const [file, go] = process.argv.slice(1);
  const bash = (command) => ({bash: command});
  const turns = [
    bash("\"$KEZ\" live pick-spec"),
    bash("\"$KEZ\" live fork \"alpha\" \"beta\""),
    {tool: "Bash", input: {command: "\"$KEZ\" poll \"beta\" listen --setup --live --once --session-id \"$KEZ_SESSION_ID\"",
      description: "listener", run_in_background: true}},
    bash("\"$KEZ\" live psyche-download \"beta\""),
    bash(`until [ -e ${go} ]; do sleep 0.2; done; echo carried on`),
    {text: "beta is live"},
  ];
  require("fs").writeFileSync(file, JSON.stringify(turns));
' "$E2E_DIR/S.turns" "$E2E_DIR/go"
start_mock S "$(cat "$E2E_DIR/S.turns")"
( PATH=$E2E_DIR/bin-B:$PATH run_claude S "/zut:live" ) &
self_run=$!

log=$ZUT_HOME/logs/psyche-wrapper-beta.log
wait_until "[[ -e '$log' ]] && grep -q 'ready file exists: true' '$log'" ||
  fail "the forked agent's wrapper never got past its first look for Self: $(cat "$log" 2>/dev/null)"
pid=$(cat "$ZUT_HOME/status/.psyche-wrapper-beta.pid")
# Longer than the grace a Self found gone gets.
sleep 7
[[ -d /proc/$pid ]] || fail "the forked agent's wrapper ended: $(cat "$log")"
expect_not_in "$(cat "$log")" 'Self parent session is gone' "the forked agent's wrapper log"
[[ -e $ZUT_HOME/kezery/beta/ready ]] || fail "the forked Self's perch is out of service"
record=$(cat "$ZUT_HOME/kezery/beta/info.json")
expect_in "$record" '"state":"live"' "the forked Self's record"
owner=$(grep -o '"parent_pid":[0-9]*' <<<"$record" | cut -d: -f2)
[[ -n $owner ]] && tr '\0' ' ' <"/proc/$owner/cmdline" | grep -q claude ||
  fail "the forked Self's perch names no Claude Code process: $record"
wait_until "listener_pid >/dev/null" ||
  fail "the session's listener never took the forked Self's perch: $(cat "$ZUT_HOME/kezery/beta/info.json")"

echo E2E_FORK_QUESTION | "$kez" send beta-psyche gamma >/dev/null 2>&1 || fail "send failed"
reply_arrived() {
  [[ -e $ZUT_HOME/kezery/gamma/spool.db ]] &&
    [[ $(sqlite3 "$ZUT_HOME/kezery/gamma/spool.db" \
      "SELECT count(*) FROM messages WHERE from_id = 'beta-psyche' AND body = 'E2E_FORK_REPLY'" 2>/dev/null) == 1 ]]
}
wait_until reply_arrived || fail "the forked Psyche's reply never came: $(cat "$log")"

# The source runs on as it was.
[[ -d /proc/$alpha_pid && $(cat "$ZUT_HOME/status/.psyche-wrapper-alpha.pid") == "$alpha_pid" ]] ||
  fail "the source agent's wrapper is gone"
[[ $(cat "$ZUT_HOME/kezery/alpha/info.json") == "$alpha_record" ]] || fail "the source's perch changed"
[[ $(cat "$ZUT_HOME/psyches/tracked/agents/alpha/live_context.md") == E2E_ALPHA_KNOWS ]] ||
  fail "the source's context changed"
[[ $(cat "$ZUT_HOME/psyches/tracked/agents/beta/live_context.md") == E2E_ALPHA_KNOWS ]] ||
  fail "the fork did not carry the source's context"

touch "$E2E_DIR/go"
# A run of the client waits for its background commands: the session ends
# once its listener does.
listener=$(listener_pid) || fail "the session's listener is gone"
kill "$listener"
wait "$self_run" || fail "the session failed"
# What the session saw: the command's fork path, the picker's fork offer,
# the fork's status lines and what the new agent knows.
command=$(request_text S 1)
expect_in "$command" 'run `"$KEZ" live fork "<id>" "<new id>"`' "the command's text"
expect_in "$command" 'start its listener (step 3, item 1), skip item 2' "the command's text"
expect_in "$(request_text S 2)" '"kind":"all-live"' "the picker's answer"
expect_in "$(request_text S 2)" '"label":"Fork alpha"' "the picker's answer"
forked=$(request_text S 3)
expect_in "$forked" 'FORKED:alpha -> beta' "the fork's output"
expect_in "$forked" 'LIVE:beta (gen 1, wrapper pid' "the fork's output"
expect_not_in "$forked" 'has no perch in service' "the fork's output"
expect_in "$(request_text S 5)" 'E2E_ALPHA_KNOWS' "what the forked agent knows"
session=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).session_id)' \
  "$E2E_DIR/S.result.json")
expect_in "$record" "\"session_id\":\"$session\"" "the forked Self's record"

"$kez" live stop beta >/dev/null 2>&1 || fail "live stop beta"
"$kez" live stop alpha >/dev/null 2>&1 || fail "live stop alpha"
wait_until "[[ ! -d /proc/$pid && ! -d /proc/$alpha_pid ]]" || fail "the wrappers did not end"
