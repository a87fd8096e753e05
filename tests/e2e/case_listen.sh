# A session that listens, in the real client, as `/zut:listen` says: a watch
# of the Monitor tool wakes the idle model for each message as it comes, with
# no prompt typed. The watch's end is re-armed, and a message sent in the gap
# comes first after it; after a /clear the same watch still serves the id,
# with one listener running; `/zut:force-stop` leaves no listener or watch.
export ZUT_HOME=$E2E_DIR/zut
kezery=$ZUT_HOME/kezery
listen=$(fill "$skill_listen" '<id>' beta)
rearm=$(fill "$skill_rearm" '<id>' beta)
stop='"$KEZ" stop "<id>"'
gate=$E2E_DIR/rearm


# The turns the skills script; the model's answers to the watch's events in
# between are the mock's own. The first watch ends after 8 s; its end is
# answered (the re-arm) once the case has sent a message into the gap.
start_mock B "[$(watch_turns "$listen" 8000), {\"text\": \"listening\"},
  $(held "$(when "$(watch_turn "$rearm")" '<event>[Monitor expired after')" "$gate"),
  {\"text\": \"listening again\"},
  $(when "$(task_stop_turns)" 'zut:force-stop'), $(bash_turn "$(fill "$stop" '<id>' beta)"),
  {\"text\": \"stopped\"}]"

# listeners ID: how many `kez poll ID` processes of this case's home run.
listeners() {
  local count=0 pid args
  for pid in /proc/[0-9]*; do
    mapfile -d '' args 2>/dev/null <"$pid/cmdline" || continue
    [[ ${#args[@]} -ge 3 && ${args[0]##*/} == kez && ${args[1]} == poll && ${args[2]} == "$1" ]] || continue
    mapfile -d '' args 2>/dev/null <"$pid/environ" || continue
    [[ " ${args[*]} " == *" ZUT_HOME=$ZUT_HOME "* ]] && count=$((count + 1))
  done
  echo "$count"
}
registered() {
  [[ $(sqlite3 "$kezery/.registry" "SELECT count(*) FROM agents WHERE id = 'beta'" 2>/dev/null) == 1 ]]
}
# send_expect BODY STATUS: one message from alpha, and the sender's status line.
send_expect() {
  local said
  said=$(echo "$1" | "$KEZ_BIN" send beta alpha 2>&1) || fail "the send of $1 failed: $said"
  expect_in "$said" "$2" "the send of $1"
}

start_session B
say B "/zut:listen beta"
wait_until registered || fail "beta's listener never registered"
for body in E2E_ONE E2E_TWO; do
  send_expect "$body" 'DELIVERED:beta'
  woken B "$body"
done

# The watch ends; until the session starts it again, senders spool.
wait_until '! registered' || fail "beta's listener outlived its watch"
send_expect E2E_GAP 'SPOOLED:beta'
touch "$gate"
woken B E2E_GAP
send_expect E2E_AFTER 'DELIVERED:beta'
woken B E2E_AFTER
shown B '<event>[Monitor expired after 8s' || fail "the model was never told that its watch ended"
[[ $(listeners beta) == 1 ]] || fail "$(listeners beta) listeners of beta run after the re-arm"
# The conversation so far: the skill as the model was given it, and each
# message shown once, as an event of the watch or (the one of the gap,
# when a hook of the session ran before the listener took it) in a hook's
# block of waiting messages.
before_clear=$(request_text B "$(requests B)")
for command in "$listen" "$rearm" 'select:Monitor' '"zut event"' '`timeout_ms` 1800000'; do
  expect_in "$before_clear" "$command" "the listen skill the model was given"
done
for body in E2E_ONE E2E_TWO E2E_GAP E2E_AFTER; do
  [[ $(grep -o -E "(&gt;|>)$body(&lt;|<)" <<<"$before_clear" | wc -l) == 1 ]] ||
    fail "$body was not shown once to the model"
done

say B "/clear"
[[ $(listeners beta) == 1 ]] || fail "$(listeners beta) listeners of beta run after /clear"
send_expect E2E_CLEARED 'DELIVERED:beta'
woken B E2E_CLEARED

say B "/zut:force-stop beta"
wait_until "[[ \$(listeners beta) == 0 ]]" || fail "beta's listener outlived the force-stop"
[[ ! -e $kezery/beta/ready ]] || fail "beta stayed in service"
send_expect E2E_LATE 'SPOOLED:beta'
end_session B
[[ $(pending beta) == 1 ]] || fail "the message after the force-stop was not kept for beta"

expect_in "$(request_text B "$(requests B)")" "$stop" "the force-stop skill the model was given"
doctor_finds_only 'perch:beta: OFFLINE'
