# The plug-in's slash commands in real sessions, each command run as its
# skill writes it: `/zut:live alpha` makes a fresh project's agent live with
# this session as its Self; another session listens as beta with
# `/zut:listen`, asks the agent with `/zut:send`, and its model is woken with
# the Psyche's answer, then stops with `/zut:force-stop`; Self hands the Psyche a
# `/zut:commune`, lists the agents with `/zut:list-agents` and ends with
# `/zut:signoff`. The perch records carry the sessions' own ids.
export ZUT_HOME=$E2E_DIR/zut
kezery=$ZUT_HOME/kezery
work=$E2E_DIR/S/work

# The commands as the skills write them.
resolve='"$KEZ" live pick-spec --resolve "<name>"'
listen='"$KEZ" poll "<id>" listen --setup --session-id "$KEZ_SESSION_ID"'
whoami='"$KEZ" whoami'
send='"$KEZ" send "<target>" "<your id>" <<'"'"'KEZ_MESSAGE'"'"'
<the message>
KEZ_MESSAGE'
stop='"$KEZ" stop "<id>"'
list='"$KEZ" list'
start_mock P '[{"text": "ready"},
  {"text": "noted\n[[REPLY]]\nE2E_REPLY_TO_BETA\n[[/REPLY]]"},
  {"text": "commune folded in"},
  {"text": "saved"}]'
psyche_client P

start_mock S "[$(bash_turn "$(fill "$resolve" '<name>' alpha)"), $(start_turns alpha),
  {\"tool\": \"Write\", \"input\": {\"file_path\": \"$work/.claude/alpha-commune.md\", \"content\": \"E2E_COMMUNE_NOTE\"}},
  {\"text\": \"commune sent\"},
  $(bash_turn "$list"),
  {\"text\": \"listed\"},
  $(bash_turn "$(fill "$skill_signoff" '<id>' alpha)"),
  {\"text\": \"signed off\"}]"
start_mock B "[$(watch_turns "$(fill "$listen" '<id>' beta)"),
  {\"text\": \"listening\"},
  $(bash_turn "$whoami"),
  $(bash_turn "$(fill "$send" '<target>' alpha-psyche '<your id>' beta '<the message>' E2E_QUESTION)"),
  {\"text\": \"sent\"},
  $(when "$(task_stop_turns)" 'zut:force-stop'),
  $(bash_turn "$(fill "$stop" '<id>' beta)"),
  {\"text\": \"stopped\"}]"

start_session S
say S "/zut:live alpha"
agent_serves S alpha
log=$ZUT_HOME/logs/psyche-wrapper-alpha.log

start_session B
say B "/zut:listen beta"
# The turn ends once the listener is started in the background, perhaps
# before it has made its perch.
beta_session=$(session_id B)
wait_until "grep -qF '\"session_id\":\"$beta_session\"' '$kezery/beta/info.json' 2>/dev/null" ||
  fail "beta's perch record does not name the session $beta_session: $(cat "$kezery/beta/info.json" 2>&1)"
say B "/zut:send alpha-psyche E2E_QUESTION"
# The answer wakes beta's model with no prompt typed.
woken B E2E_REPLY_TO_BETA
say B "/zut:force-stop beta"
end_session B
[[ ! -e $kezery/beta/ready ]] || fail "beta stayed in service"

say S "/zut:commune"
wait_until "[[ ! -e '$work/.claude/alpha-commune.md' ]]" || fail "the commune drop was never taken: $(cat "$log")"
say S "/zut:list-agents"
say S "/zut:signoff"
wait_until "[[ ! -d /proc/$wrapper_pid ]]" || fail "the wrapper did not end after the signoff: $(cat "$log")"
end_session S

# The skills the client handed the model hold the commands the sessions ran.
self=$(request_text S "$(requests S)")
for command in "$resolve" "$skill_listen_live" "$skill_start" "$skill_download" "$list" "$skill_signoff"; do
  expect_in "$self" "$command" "the skills Self's session was given"
done
expect_in "$self" '.claude/<id>-commune.md' "the commune skill"
expect_in "$self" 'LIVE:alpha' "the agent list"
beta=$(request_text B "$(requests B)")
# (The skill shows the message's lines indented, as a block of its list.)
for command in "$listen" "$whoami" "$send" "$stop"; do
  while IFS= read -r line; do expect_in "$beta" "$line" "the skills beta's session was given"; done <<<"$command"
done

wrapper_log=$(cat "$log")
# Self was never taken for gone: its signoff, which takes its perch out of
# service, may meet the wrapper between two turns (the wrapper then says so
# and takes the waiting signoff first), but the orphan path never ran.
expect_not_in "$wrapper_log" 'orphan detected via parent_pid' "the wrapper log"
expect_in "$wrapper_log" '[MARKER] REPLY to beta: 17 chars' "the wrapper log"
expect_in "$wrapper_log" 'INIT_SIGNOFF detected, firing final context save' "the wrapper log"
[[ $(requests P) == 4 ]] || fail "the Psyche's mock saw $(requests P) turns, not 4"
expect_in "$(request_text P 3)" 'E2E_COMMUNE_NOTE' "the Psyche's commune turn"
[[ ! -e $kezery/alpha/ready ]] || fail "Self's perch stayed in service"
