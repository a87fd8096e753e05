# A live agent's session cleared twice and then compacted in the real client:
# each clear runs the SessionEnd hook for the session it ends, and the perch
# that the session goes on with must stay in service through all three. After
# each one the session is re-oriented to its perch, the perch's record names
# the session's current id, and the Psyche is asked for an echo commune of
# the session before it. Only the client's own exit ends the perch.
export ZUT_HOME=$E2E_DIR/zut
kezery=$ZUT_HOME/kezery

# The first prompt makes the session's own live perch, with the session's
# real id in its record, as `/zut:live` records it.
made='kez setup cove >/dev/null 2>&1 && sed -i "s/\"state\":\"listener\"/\"state\":\"live\"/; s/\"session_id\":\"[^\"]*\"/\"session_id\":\"$KEZ_SESSION_ID\"/" "$ZUT_HOME/kezery/cove/info.json" && echo made'
start_mock C "$(node -e 'console.log(JSON.stringify([{bash: process.argv[1]}, {text: "made it"},
  {text: "after the first clear"}, {text: "after the second clear"},
  {text: "<summary>the talk so far</summary>"}, {text: "after the compact"}]))' "$made")"
start_session C
recorded_session() {
  node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).session_id)' \
    "$kezery/cove/info.json"
}

say C "make the perch"
[[ $(recorded_session) == "$(session_id C)" ]] || fail "the perch does not name the session"
prior=$(session_id C)
# Each step: the command, the prompt after it, the source the Psyche is told.
steps=("/clear|one|clear" "/clear|two|clear" "/compact|three|compact")
asked=0
for step in "${steps[@]}"; do
  IFS='|' read -r command prompt source <<<"$step"
  say C "$command"
  say C "$prompt"
  now=$(session_id C)
  last=$(request_text C "$(requests C)")
  expect_in "$last" '<morvane-reorientation id="cove" live="true">' "re-orientation after $command ($prompt)"
  [[ -e $kezery/cove/ready ]] || fail "the perch was taken out of service by $command ($prompt)"
  [[ $(recorded_session) == "$now" ]] ||
    fail "after $command ($prompt) the perch names $(recorded_session), not the session's $now"
  asked=$((asked + 1))
  [[ $(pending cove-psyche) == "$asked" ]] || fail "no echo-commune request after $command ($prompt)"
  body=$(sqlite3 "$kezery/cove-psyche/spool.db" "SELECT from_id || ' ' || body FROM messages ORDER BY rowid DESC LIMIT 1")
  [[ $body == "cove FIRE_ECHO_COMMUNE_NOW prior_session=$prior forward_to_self=true source=$source" ]] ||
    fail "echo-commune request after $command ($prompt): $body"
  report=$("$KEZ_BIN" doctor) || true
  expect_not_in "$report" 'perch:cove: OFFLINE' "the doctor after $command ($prompt)"
  prior=$now
done

# The session's real end takes its perch out of service, its record kept.
end_session C
wait_until "[[ ! -e $kezery/cove/ready ]]" || fail "the session's end left its perch in service"
[[ $(recorded_session) == "$prior" ]] || fail "the ended perch names $(recorded_session), not $prior"
doctor_finds_only 'perch:cove: OFFLINE self perch'
