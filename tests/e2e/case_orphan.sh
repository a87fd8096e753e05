# The orphan path in the real client: Self's session makes itself live and
# then ends without a signoff (its `claude` process is killed); the Psyche's
# wrapper notices, runs the last echo commune, waits out the grace, and makes
# the Psyche's final turn against the mock before it ends.
export ZUT_HOME=$E2E_DIR/zut
kez=$KEZ_PLUGIN/bin/kez

start_mock P '[{"text": "ready"}]'
psyche_client P
start_mock S "[{\"bash\": \"$kez setup alpha && PATH=$E2E_DIR/bin:\$PATH $kez live start alpha --period 10\"},
  {\"bash\": \"until [ -e $E2E_DIR/stop ]; do sleep 0.2; done\"},
  {\"text\": \"done\"}]"

# Self's run is killed on purpose: its failure is the point, not news.
( run_claude S "go live" ) >/dev/null 2>&1 &
log=$ZUT_HOME/logs/psyche-wrapper-alpha.log
wrapper_polls alpha
pid=$wrapper_pid
self=$(grep -o '"parent_pid":[0-9]*' "$ZUT_HOME/kezery/alpha/info.json" | cut -d: -f2)
[[ -n $self && -d /proc/$self ]] || fail "Self's perch names no Claude Code process"

kill -9 "$self"
wait_until "[[ ! -d /proc/$pid ]]" ||
  fail "the wrapper did not end after Self's session ended: $(cat "$log")"
touch "$E2E_DIR/stop"

wrapper_log=$(cat "$log")
expect_in "$wrapper_log" '[ECHO-FIRE] orphan-path: exit=' "the wrapper log"
expect_in "$wrapper_log" 'Self parent confirmed gone after grace period, delivering INIT_SIGNOFF' "the wrapper log"
expect_in "$wrapper_log" 'INIT_SIGNOFF detected, firing final context save' "the wrapper log"
expect_in "$wrapper_log" 'orphan confirmed, breaking inner-poll loop' "the wrapper log"
[[ ! -e $ZUT_HOME/kezery/alpha/nested/alpha-psyche/ready ]] || fail "the Psyche's nested ready stayed"

final=$(request_text P "$(requests P)")
expect_in "$final" 'Inbound init_signoff envelope at' "the final turn"
expect_in "$final" 'Signoff initiated by Self' "the final turn"

# The Psyche's perch offline after the orphan path, and the agent's
# worktree holding its session log and record uncommitted, as the store
# keeps them between two seals of the log.
doctor_finds_only 'perch:alpha-psyche: OFFLINE psyche perch' 'tracked:agent:alpha: alpha → a-alpha → '
