# Two real sessions: one listens with `kez poll --once` from its shell tool,
# the other sends with `kez send`; the EVENT line comes back to the first
# session's model as the tool result.
export ZUT_HOME=$E2E_DIR/zut
start_mock B '[{"bash": "kez poll beta --setup --once --timeout 200"}, {"text": "got it"}]'
start_mock A '[{"bash": "echo hello beta | kez send beta alpha"}, {"text": "sent"}]'
( run_claude B "wait for a message" ) &
listener=$!
# Send once beta's listener has registered its address.
registered() {
  [[ -e $ZUT_HOME/kezery/.registry ]] &&
    [[ $(sqlite3 "$ZUT_HOME/kezery/.registry" "SELECT count(*) FROM agents WHERE id = 'beta'" 2>/dev/null) == 1 ]]
}
wait_until registered || fail "beta's listener never registered"
run_claude A "send it"
wait "$listener" || fail "the listening session failed"

sent=$(request_text A 2)
expect_in "$sent" 'DELIVERED:beta' "sender's tool result"
got=$(request_text B 2)
expect_in "$got" '<EVENT type="msg" from="alpha">hello beta</EVENT>' "listener's tool result"

doctor_finds_only
