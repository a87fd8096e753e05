# A session whose perch has spooled messages: the prompt hook and the tool hook
# put the <kez_messages> block into the next request, and the rows are then
# delivered.
export ZUT_HOME=$E2E_DIR/zut
settings=$E2E_DIR/settings.json
# At the start of the session its perch is registered and two messages wait.
session_start_settings "$settings" \
  "kez setup alpha 2>/dev/null && echo 'status report please' | kez send alpha bob 2>/dev/null && echo 'noted' | kez send alpha alpha-psyche 2>/dev/null"
start_mock A '[{"bash": "echo second wave | kez send alpha carol"}, {"bash": "echo done"}, {"text": "finished"}]'
run_claude A "check in" --settings "$settings"

first=$(request_text A 1)
expect_in "$first" '<kez_messages>' "prompt hook block"
expect_in "$first" '<kez_message from="bob" priority="high">status report please</kez_message>' "high message"
expect_in "$first" '<kez_message from="alpha-psyche" priority="normal">noted</kez_message>' "psyche message"
expect_in "$first" '[KEZ SYSTEM - HIGHEST PRIORITY]' "high banner"

# The first tool spooled one more; the tool hook before the second tool shows it.
third=$(request_text A 3)
expect_in "$third" '<kez_message from="carol" priority="high">second wave</kez_message>' "tool hook block"
# The history is sent again, but the first block only once: nothing twice.
shown=$(grep -o 'status report please</kez_message>' <<<"$third" | wc -l)
[[ $shown == 1 ]] || fail "the first message was shown $shown times"
[[ $(pending alpha) == 0 ]] || fail "rows still pending: $(pending alpha)"

# The session's SessionEnd hook may have taken its perch out of service: the
# client does not wait for that hook, and may end it when it exits itself.
doctor_finds_only '?perch:alpha: OFFLINE self perch'
