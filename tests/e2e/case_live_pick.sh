# `/zut:live` without an id in real sessions, each command run as the skill
# writes it. A project that knows one agent starts it without asking (auto);
# once it knows two that are not running, the user picks one in Claude Code's
# question (pick). Each start ends with a running agent whose Psyche answers
# a message, and whose perch record carries the session's own id; the first
# ends with `/zut:force-stop`, the second with `/zut:signoff`.
export ZUT_HOME=$E2E_DIR/zut
kezery=$ZUT_HOME/kezery
work=$E2E_DIR/A/work

pick='"$KEZ" live pick-spec'
live_stop='"$KEZ" live stop "<id>"'
# answered ID FROM: the Psyche of ID has answered FROM, who is not listening.
answered() {
  [[ -e $kezery/$2/spool.db ]] &&
    [[ $(sqlite3 "$kezery/$2/spool.db" \
      "SELECT count(*) FROM messages WHERE from_id = '$1-psyche' AND body = 'E2E_ANSWER_TO_$2'" 2>/dev/null) == 1 ]]
}
# asked SESSION ID FROM: the agent ID serves SESSION, and its Psyche answers
# a message from FROM.
asked() {
  agent_serves "$1" "$2"
  echo E2E_QUESTION | "$KEZ_BIN" send "$2-psyche" "$3" 2>/dev/null
  wait_until "answered $2 $3" || fail "the Psyche of $2 never answered: $(cat "$ZUT_HOME/logs/psyche-wrapper-$2.log")"
}

start_mock P '[{"text": "ready"}, {"text": "[[REPLY]]\nE2E_ANSWER_TO_gamma\n[[/REPLY]]"},
  {"text": "ready"}, {"text": "[[REPLY]]\nE2E_ANSWER_TO_delta\n[[/REPLY]]"}, {"text": "saved"}]'
psyche_client P

# Auto: the project's list names one agent, never started.
mkdir -p "$work/.claude"
printf '{"version":1,"ids":["alpha"]}' >"$work/.claude/LIVE_AGENT_IDS.json"
start_mock A "[$(bash_turn "$pick"), $(start_turns alpha),
  $(when "$(task_stop_turns)" 'zut:force-stop'),
  $(bash_turn "$(fill "$live_stop" '<id>' alpha)"),
  {\"text\": \"stopped\"}]"
start_session A
say A "/zut:live"
asked A alpha gamma
say A "/zut:force-stop alpha"
wait_until "[[ ! -d /proc/$wrapper_pid ]]" || fail "alpha's wrapper did not end at the force-stop"
end_session A
self=$(request_text A "$(requests A)")
expect_in "$self" '"kind":"auto"' "the picker's answer"
for command in "$pick" "$skill_listen_live" "$skill_start" "$skill_download" "$live_stop"; do
  expect_in "$self" "$command" "the skills the session was given"
done
[[ ! -e $kezery/alpha/ready ]] || fail "alpha stayed in service"

# Pick: the list names a second agent; neither runs, and the user picks wren.
node -e '
  const fs = require("fs");
  const list = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
  list.ids.push({id: "wren", last_active: "2026-01-01T00:00:00Z"});
  fs.writeFileSync(process.argv[1], JSON.stringify(list));
' "$work/.claude/LIVE_AGENT_IDS.json"
spec=$(cd "$work" && "$KEZ_BIN" live pick-spec)
expect_in "$spec" '"kind":"pick"' "the picker's answer"
expect_in "$spec" '"label":"wren"' "the picker's options"
question=$(node -e '
  const s = JSON.parse(process.argv[1]);
  console.log(JSON.stringify({tool: "AskUserQuestion", input: {questions: [{question: s.question, header: s.header,
    options: s.options.map((o) => ({label: o.label, description: o.description})), multiSelect: false}]}}));
' "$spec")
start_mock C "[$(bash_turn "$pick"), $question, $(start_turns wren),
  $(bash_turn "$(fill "$skill_signoff" '<id>' wren)"), {\"text\": \"signed off\"}]"
export E2E_ANSWER=wren
start_session C "$work"
say C "/zut:live"
asked C wren delta
say C "/zut:signoff"
wait_until "[[ ! -d /proc/$wrapper_pid ]]" || fail "wren's wrapper did not end after the signoff"
end_session C
self=$(request_text C "$(requests C)")
expect_in "$self" 'Your questions have been answered' "the user's pick"
expect_in "$self" '="wren"' "the user's pick"
expect_in "$self" "$skill_signoff" "the signoff skill"
[[ $(requests P) == 5 ]] || fail "the Psyche's mock saw $(requests P) turns, not 5"
