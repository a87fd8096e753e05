# A session's end in the real client: the session registers a listening
# perch of its own from its shell tool and ends; its SessionEnd hook runs
# `cleanup-session`, which ends that perch's listener and takes the perch out
# of service. Another session's listener runs on, and the doctor finds the
# stopped perch and nothing false.
export ZUT_HOME=$E2E_DIR/zut
kezery=$ZUT_HOME/kezery

# The plug-in's SessionEnd hook names the session by the client's own
# variable, in the shell form: a hook's environment does not carry the
# session's KEZ_SESSION_ID (only its shell tool's does), and the client
# expands no variable in a hook's argument list.
grep -q '"SessionEnd"' "$KEZ_PLUGIN/hooks/hooks.json" || fail "the plug-in registers no SessionEnd hook"

record_pid() { grep -o '"pid":[0-9]*' "$kezery/$1/info.json" | cut -d: -f2; }

# Another session's listener, in a session of its own.
setsid "$KEZ_BIN" poll other listen --setup --session-id other-session >/dev/null 2>&1 </dev/null &
wait_until "[[ -e $kezery/other/ready && -n \$(record_pid other) ]]" || fail "the other listener did not start"
other=$(record_pid other)
# The listeners run in sessions of their own: the case ends them when it ends.
listeners=("$other")
trap 'for p in "${listeners[@]}" "${mock_pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

# The session's listener outlives the shell tool's command, as one started
# to listen for the session does.
start_mock A '[{"bash": "setsid kez poll alpha listen --setup --session-id \"$KEZ_SESSION_ID\" >/dev/null 2>&1 </dev/null & until grep -q \"\\\"pid\\\":[0-9]\" \"$ZUT_HOME/kezery/alpha/info.json\" 2>/dev/null; do sleep 0.1; done; cp \"$ZUT_HOME/kezery/alpha/info.json\" \"$E2E_DIR/alpha.record\"; echo listening"},
  {"text": "listening now"}]'
run_claude A "listen for me"
sid=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).session_id)' "$E2E_DIR/A.result.json")
[[ -s $E2E_DIR/alpha.record ]] || fail "the session's listener never recorded itself"
expect_in "$(cat "$E2E_DIR/alpha.record")" "\"session_id\":\"$sid\"" "the perch's record"
alpha=$(grep -o '"pid":[0-9]*' "$E2E_DIR/alpha.record" | cut -d: -f2)
listeners+=("$alpha")

wait_until "[[ ! -d /proc/$alpha ]]" || fail "the session's listener was not ended at the session's end"
wait_until "[[ ! -e $kezery/alpha/ready ]]" || fail "the session's perch stayed in service"
[[ -e $kezery/alpha/info.json ]] || fail "the session's perch lost its record"
[[ $(sqlite3 "$kezery/.registry" "SELECT count(*) FROM agents WHERE id = 'alpha'") == 0 ]] ||
  fail "the ended listener kept its registry row"
[[ -d /proc/$other && -e $kezery/other/ready ]] || fail "another session's listener was stopped"

doctor_finds_only 'perch:alpha: OFFLINE self perch'
