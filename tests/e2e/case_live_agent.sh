# A live agent's whole life in the real client: Self's session makes itself
# live with `kez live start` from its shell tool, the wrapper launches the
# Psyche's session and answers a message from another session with a REPLY
# marker, and Self's signoff makes the Psyche's final turn and ends the
# wrapper. The Psyche's runs are real `claude -p` runs against a mock of
# their own.
export ZUT_HOME=$E2E_DIR/zut
kez=$KEZ_PLUGIN/bin/kez

start_mock P '[{"text": "ready"},
  {"text": "noted\n[[REPLY]]\nE2E_REPLY_TO_BETA\n[[/REPLY]]"},
  {"text": "saved"}]'
psyche_client P
# The wrapper inherits the environment of Self's shell tool; its runs find on
# the search path the real client, pointed at the Psyche's mock.
start_mock S "[{\"bash\": \"$kez setup alpha && PATH=$E2E_DIR/bin:\$PATH $kez live start alpha\"},
  {\"bash\": \"until [ -e $E2E_DIR/go ]; do sleep 0.2; done; $kez live signoff alpha yes --message E2E_FINAL_WORDS\"},
  {\"text\": \"done\"}]"
start_mock B '[{"bash": "echo E2E_QUESTION | kez send alpha-psyche beta"}, {"text": "sent"}]'

( run_claude S "go live" ) &
self_run=$!
log=$ZUT_HOME/logs/psyche-wrapper-alpha.log
wrapper_polls alpha
pid=$wrapper_pid
[[ -d /proc/$pid ]] || fail "the wrapper pid file names no process"

run_claude B "send it"
reply_arrived() {
  [[ -e $ZUT_HOME/kezery/beta/spool.db ]] &&
    [[ $(sqlite3 "$ZUT_HOME/kezery/beta/spool.db" \
      "SELECT count(*) FROM messages WHERE delivered = 0 AND from_id = 'alpha-psyche' AND body = 'E2E_REPLY_TO_BETA'" 2>/dev/null) == 1 ]]
}
wait_until reply_arrived || fail "the Psyche's reply never reached beta: $(cat "$log")"

touch "$E2E_DIR/go"
wait "$self_run" || fail "Self's session failed"
wait_until "[[ ! -d /proc/$pid ]]" || fail "the wrapper did not end after the signoff: $(cat "$log")"
[[ ! -e $ZUT_HOME/kezery/alpha/nested/alpha-psyche/ready ]] || fail "the Psyche's nested ready stayed"
[[ ! -e $ZUT_HOME/kezery/alpha-psyche/ready ]] || fail "the Psyche's ready stayed"

wrapper_log=$(cat "$log")
expect_in "$wrapper_log" 'INIT_SIGNOFF detected, firing final context save' "the wrapper log"
expect_in "$wrapper_log" '[MARKER] REPLY to beta: 17 chars' "the wrapper log"
sessions=$(cat "$ZUT_HOME/psyches/tracked/agents/alpha/sessions.log")
expect_in "$sessions" '"trigger":"boot"' "the session log"
expect_in "$sessions" '"trigger":"signoff"' "the session log"

[[ $(requests P) == 3 ]] || fail "the Psyche's mock saw $(requests P) turns, not 3"
launch=$(request_text P 1)
expect_in "$launch" 'You are the Psyche of a live agent' "the launch's standing instructions"
expect_in "$launch" '[[REPLY]]' "the launch's marker form"
turn=$(request_text P 2)
expect_in "$turn" '[Current time: ' "the turn's time line"
expect_in "$turn" 'Inbound msg envelope at' "the turn's prompt header"
expect_in "$turn" 'E2E_QUESTION' "the turn's message"
expect_not_in "$turn" '<EVENT type="msg"' "the turn's transport framing"
final=$(request_text P 3)
expect_in "$final" 'Inbound init_signoff envelope at' "the final turn"
expect_in "$final" 'E2E_FINAL_WORDS' "the final commune"

# The home as the agent's life left it: both halves of the perch offline,
# and the agent's worktree holding its session log and record uncommitted,
# as the store keeps them between two seals of the log.
doctor_finds_only 'perch:alpha: OFFLINE self perch' 'perch:alpha-psyche: OFFLINE psyche perch' \
  'tracked:agent:alpha: alpha → a-alpha → '
