# A session with the plug-in runs a sub-agent: while the sub-agent works, its
# worker perch lies in the session's perch and is online through the
# session's client; once the sub-agent has stopped, the perch is gone. Once
# with the sub-agent in the foreground (the session's turn waits for it) and
# once in the background, as the client runs sub-agents by default (the
# session's turn ends while it works).
export ZUT_HOME=$E2E_DIR/zut
kezery=$ZUT_HOME/kezery
settings=$E2E_DIR/settings.json
session_start_settings "$settings" "kez setup atlas >/dev/null 2>&1"

field() { node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))[process.argv[2]])' "$1" "$2"; }

for background in false true; do
  name=S$background
  rm -rf "$kezery"
  start_mock "$name" \
    "[{\"tool\": \"Agent\", \"input\": {\"description\": \"check the perch\", \"prompt\": \"look at your perch\", \"subagent_type\": \"general-purpose\", \"run_in_background\": $background}}, {\"text\": \"all done\"}]" \
    "[{\"bash\": \"kez list --all >'$E2E_DIR/$name.list' && cat '$kezery/atlas/nested/atlas-w1/info.json' >'$E2E_DIR/$name.json'\"}, {\"text\": \"checked\"}]"
  run_claude "$name" "delegate the check" --settings "$settings"

  [[ -s $E2E_DIR/$name.json ]] || fail "$name: the sub-agent found no worker perch: $(cat "$E2E_DIR/$name.result.json")"
  # Listed under its parent, online (an offline row would say so).
  during=$(cat "$E2E_DIR/$name.list")
  [[ $during == $'LISTENER:atlas\n  WORKING:atlas-w1' ]] || fail "$name: perches while the sub-agent ran: $during"
  record=$(cat "$E2E_DIR/$name.json")
  expect_in "$record" '"pid":0,' "$name: worker record"
  expect_in "$record" '"state":"working"' "$name: worker state"
  expect_in "$record" '"parent_id":"atlas"' "$name: worker parent"
  # Its owner is the session's client, as the session's own perch records it.
  expect_in "$record" "\"parent_pid\":$(field "$kezery/atlas/info.json" parent_pid)," "$name: worker owner"
  expect_in "$record" "\"session_id\":\"$(field "$E2E_DIR/$name.result.json" session_id)\"" "$name: worker session"

  # SubagentStop retired it; the counter stays, so a next worker is new.
  [[ ! -e $kezery/atlas/nested/atlas-w1 ]] || fail "$name: the worker perch outlived its sub-agent"
  [[ $(cat "$kezery/atlas/.working-counter") == 1 ]] || fail "$name: counter $(cat "$kezery/atlas/.working-counter")"
  expect_not_in "$("$KEZ_BIN" list --all)" 'atlas-w' "$name: workers after the run"
done
