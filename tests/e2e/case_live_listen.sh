# A live agent's Self listens as `/zut:live` says, in the real client: its
# Psyche's notices wake Self's idle model as they come, and after the watch
# of its listener ends and is re-armed, the new listener still tells the
# Psyche of a drop file and still brings its notices.
export ZUT_HOME=$E2E_DIR/zut
kezery=$ZUT_HOME/kezery
work=$E2E_DIR/S/work
rearm=$(fill "$skill_rearm_live" '<id>' alpha)
live_stop='"$KEZ" live stop "<id>"'

start_mock P '[{"text": "ready"},
  {"text": "noted\n[[NOTIFY]]\nE2E_NOTICE_ONE\n[[/NOTIFY]]"},
  {"text": "commune folded in"},
  {"text": "noted\n[[NOTIFY]]\nE2E_NOTICE_TWO\n[[/NOTIFY]]"}]'
psyche_client P
# The first watch ends after 10 s.
start_mock S "[$(start_turns alpha 10000),
  $(when "$(watch_turn "$rearm")" '<event>[Monitor expired after'),
  {\"text\": \"listening again\"},
  $(when "$(task_stop_turns)" 'zut:force-stop'), $(bash_turn "$(fill "$live_stop" '<id>' alpha)"),
  {\"text\": \"stopped\"}]"

start_session S
say S "/zut:live alpha"
agent_serves S alpha
first=$(grep -o '"pid":[0-9]*' "$kezery/alpha/info.json" | cut -d: -f2)
log=$ZUT_HOME/logs/psyche-wrapper-alpha.log

echo E2E_QUESTION_ONE | "$KEZ_BIN" send alpha-psyche gamma 2>/dev/null || fail "the first question was not sent"
woken S E2E_NOTICE_ONE

# The watch ends and is started again; the new listener takes the perch.
woken S '<event>[Monitor expired after'
relistens() {
  local pid
  pid=$(grep -o '"pid":[0-9]*' "$kezery/alpha/info.json" 2>/dev/null | cut -d: -f2)
  [[ -n $pid && $pid != "$first" ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'poll alpha listen --live'
}
wait_until relistens || fail "no new listener of alpha after the re-arm: $(cat "$kezery/alpha/info.json")"

# A drop file and a notice after the re-arm.
mkdir -p "$work/.claude"
printf 'E2E_COMMUNE_AFTER_REARM\n' >"$work/.claude/alpha-commune.md"
wait_until "[[ ! -e '$work/.claude/alpha-commune.md' ]]" || fail "the drop after the re-arm was never taken: $(cat "$log")"
wait_until "shown P E2E_COMMUNE_AFTER_REARM" || fail "the Psyche was never given the drop: $(cat "$log")"
echo E2E_QUESTION_TWO | "$KEZ_BIN" send alpha-psyche gamma 2>/dev/null || fail "the second question was not sent"
woken S E2E_NOTICE_TWO

say S "/zut:force-stop alpha"
wait_until "[[ ! -d /proc/$wrapper_pid ]]" || fail "the wrapper did not end at the force-stop"
end_session S
self=$(request_text S "$(requests S)")
for command in "$(fill "$skill_listen_live" '<id>' alpha)" "$rearm"; do
  expect_in "$(request_text S 1)$self" "$command" "the live skill the model was given"
done
for notice in E2E_NOTICE_ONE E2E_NOTICE_TWO; do
  [[ $(grep -o -E "(&gt;|>)$notice(&lt;|<)" <<<"$self" | wc -l) == 1 ]] ||
    fail "$notice was not shown once to Self's model"
done
