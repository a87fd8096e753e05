#!/usr/bin/env bash
# Helpers of the end-to-end cases: a mock Messages API per session, runs of
# the real client against it, and checks of what the client sent.

source "$(dirname "${BASH_SOURCE[0]}")/mock.sh"

# stop_sessions: ends every session of the case that is still open (a case
# that failed before end_session): its client, with the watches and
# background commands it started, ends with its player.
stop_sessions() {
  local var
  for var in "${!SESSION_PID_@}"; do kill "${!var}" 2>/dev/null || true; done
}
trap 'stop_sessions; stop_mocks' EXIT

# client_env NAME: client_vars_for NAME, on a home whose primer and version
# notes have been seen.
client_env() {
  local dir=$E2E_DIR/$1
  client_vars_for "$1"
  # A machine that has seen the primer and this version already, so that the
  # Stop hook holds no stop of a case that does not ask for it
  # (E2E_FRESH_MACHINE).
  if [[ -z ${E2E_FRESH_MACHINE:-} ]]; then
    local zut=${ZUT_HOME:-$dir/home/.local/share/zut}
    mkdir -p "$zut"
    [[ -e $zut/primer-shown ]] || printf '{"version":"seen"}' >"$zut/primer-shown"
    [[ -e $zut/last-seen-version.json ]] ||
      (cd "$zut" && env -u ZUT_HOME ZUT_HOME="$zut" "$KEZ_BIN" version-remind "$("$KEZ_BIN" --version | cut -d' ' -f2)")
  fi
}

# run_claude NAME PROMPT [ARGS...]: one `claude -p` run of session NAME against
# its mock, in its own work folder with client_env, ended only when it hangs;
# its result JSON in $E2E_DIR/NAME.result.json. The plug-in is loaded unless
# E2E_WITHOUT_PLUGIN is set (a case that runs only hooks of its own).
run_claude() {
  local name=$1 prompt=$2
  shift 2
  local plugin=(--plugin-dir "$KEZ_PLUGIN")
  [[ -n ${E2E_WITHOUT_PLUGIN:-} ]] && plugin=()
  local client_vars api_vars
  client_env "$name"
  api_vars_for "$name"
  (
    cd "$E2E_DIR/$name/work"
    env "${client_vars[@]}" "${api_vars[@]}" timeout 150 "$CLAUDE_BIN" -p "$prompt" --output-format json --allowedTools Bash \
      "${plugin[@]}" "$@" </dev/null >"$E2E_DIR/$name.result.json" \
      2>"$E2E_DIR/$name.stderr"
  ) || fail "claude run $name failed: $(cat "$E2E_DIR/$name.stderr" "$E2E_DIR/$name.result.json")"
  grep -q '"subtype":"success"' "$E2E_DIR/$name.result.json" ||
    fail "claude run $name did not succeed: $(cat "$E2E_DIR/$name.result.json")"
}

# request_text NAME N: every text in the messages of the N-th request (from 1)
# that offered tools, one after another.
request_text() {
  node -e '
    const fs = require("fs");
    const lines = fs.readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean);
    const main = lines.map((l) => JSON.parse(l)).filter((r) => r.body && Array.isArray(r.body.tools) && r.body.tools.length);
    const r = main[Number(process.argv[2]) - 1];
    if (!r) { console.error("no request " + process.argv[2]); process.exit(1); }
    const texts = [];
    const walk = (v) => { if (typeof v === "string") texts.push(v); else if (v && typeof v === "object") Object.values(v).forEach(walk); };
    walk(r.body.messages);
    process.stdout.write(texts.join("\n"));
  ' "$E2E_DIR/$1.log" "$2"
}

# requests NAME: how many requests offered tools.
requests() {
  node -e '
    const lines = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean);
    console.log(lines.map((l) => JSON.parse(l)).filter((r) => r.body && Array.isArray(r.body.tools) && r.body.tools.length).length);
  ' "$E2E_DIR/$1.log"
}

# pending PERCH: the perch's undelivered spool rows.
pending() {
  sqlite3 "$ZUT_HOME/kezery/$1/spool.db" "SELECT count(*) FROM messages WHERE delivered = 0"
}

# expect_in TEXT NEEDLE WHAT / expect_not_in TEXT NEEDLE WHAT
expect_in() { [[ $1 == *"$2"* ]] || fail "$3: '$2' not found"; }
expect_not_in() { [[ $1 != *"$2"* ]] || fail "$3: '$2' found"; }

# A settings file whose SessionStart hook runs COMMAND (in the session's shell
# environment, so kez finds the session as its owner).
session_start_settings() {
  local file=$1 command=$2
  node -e '
    const [file, command] = process.argv.slice(1);
    require("fs").writeFileSync(file, JSON.stringify({hooks: {SessionStart: [{hooks: [{type: "command", command}]}]}}));
  ' "$file" "$command"
}

# doctor_finds_only [FINDING...]: `kez doctor` on the case's home ends with
# status 0 and reports each FINDING (the start of a row's "name: detail"; one
# written "?FINDING" may be there or not),
# and no row but Pass rows and those. A git query that timed out on a busy
# machine is reported as such, and is no finding of the home; the rows it
# would have given are then not looked for.
doctor_finds_only() {
  local report line found want
  [[ -n ${ZUT_HOME:-} ]] || fail "doctor_finds_only needs the case's own ZUT_HOME"
  report=$("$KEZ_BIN" doctor) || fail "kez doctor failed: $report"
  if [[ $report != *'git: timed out'* ]]; then
    for want in "$@"; do
      [[ $want == '?'* ]] || expect_in "$report" "] $want" "the doctor's report"
    done
  fi
  while IFS= read -r line; do
    line=${line#  }
    [[ $line == '[Pass] '* || $line == *'git: timed out'* ]] && continue
    found=
    for want in "$@"; do [[ ${line#\[*\] } == "${want#\?}"* ]] && found=1; done
    [[ -n $found ]] || fail "the doctor reports more than the case made: $line"$'\n'"$report"
  done <<<"$report"
}

# json TEXT: TEXT as a JSON string, for the turns of a mock's script.
json() { node -e 'process.stdout.write(JSON.stringify(process.argv[1]))' "$1"; }

# fill TEMPLATE [PLACEHOLDER VALUE]...: a command as a skill writes it, with
# each placeholder replaced.
fill() {
  local out=$1
  shift
  while (($#)); do out=${out//"$1"/$2}; shift 2; done
  printf '%s' "$out"
}

# bash_turn COMMAND / background_turn COMMAND: a mock's turn that runs the
# command with the shell tool, or starts it there as a background command.
bash_turn() { printf '{"bash": %s}' "$(json "$1")"; }
background_turn() {
  printf '{"tool": "Bash", "input": {"command": %s, "run_in_background": true, "description": "kez listener"}}' "$(json "$1")"
}

# psyche_client NAME [FOLDER]: the `claude` that a live agent's wrapper finds
# on the search path of the sessions started after this: the real client,
# talking to the mock NAME; in $E2E_DIR/bin, or in FOLDER.
psyche_client() {
  local port_var="MOCK_PORT_$1" bin=${2:-$E2E_DIR/bin}
  mkdir -p "$bin"
  printf '#!/bin/sh\nANTHROPIC_BASE_URL=http://127.0.0.1:%s ANTHROPIC_API_KEY=sk-ant-mock-key exec "%s" "$@"\n' \
    "${!port_var}" "$CLAUDE_BIN" >"$bin/claude"
  chmod +x "$bin/claude"
}

# start_session NAME [FOLDER]: a session of NAME that stays open between its
# prompts, as a person types them: one client process (session.js plays its
# user, allowing every tool and answering AskUserQuestion with E2E_ANSWER),
# with the plug-in (unless E2E_WITHOUT_PLUGIN is set, as for run_claude),
# against its mock, in its own work folder or in FOLDER.
# `say` gives it a prompt (a slash command such as /clear or /compact
# included) and `end_session` ends its input and waits for it. Its output
# lines are in $E2E_DIR/NAME.stream.
start_session() {
  local name=$1 client_vars api_vars fd
  local plugin=(--plugin-dir "$KEZ_PLUGIN")
  [[ -n ${E2E_WITHOUT_PLUGIN:-} ]] && plugin=()
  client_env "$name"
  api_vars_for "$name"
  local folder=${2:-$E2E_DIR/$name/work}
  mkfifo "$E2E_DIR/$name.in"
  (
    cd "$folder"
    exec env "${client_vars[@]}" "${api_vars[@]}" PATH="$E2E_DIR/bin:$(dirname "$KEZ_BIN"):$PATH" \
      timeout 240 node "$e2e_helpers/session.js" -- "$CLAUDE_BIN" --allowedTools Bash "${plugin[@]}" \
      <"$E2E_DIR/$name.in" >"$E2E_DIR/$name.stream" 2>"$E2E_DIR/$name.stderr"
  ) &
  printf -v "SESSION_PID_$name" '%s' $!
  exec {fd}>"$E2E_DIR/$name.in"
  printf -v "SESSION_FD_$name" '%s' "$fd"
  printf -v "SESSION_SAID_$name" '%s' 0
}

# session_results NAME: how many turns of the session have ended.
session_results() { grep -c '"type":"result"' "$E2E_DIR/$1.stream" 2>/dev/null || true; }

# shown NAME NEEDLE: true when some request of the session showed its model
# NEEDLE.
shown() { grep -qF -- "$2" "$E2E_DIR/$1.log"; }

# idle NAME: true when the session's client is waiting: the mock answered
# each of its requests, the last with a turn's end, and each turn the mock
# ended has ended in the client too.
idle() {
  local log=$E2E_DIR/$1.log
  [[ -e $log ]] || return 1
  local asked answered ended last turns
  asked=$(grep -c '"tools":\[{' "$log" || true)
  answered=$(grep -c '^{"played":' "$log" || true)
  ended=$(grep -c '^{"played":"end_turn"}' "$log" || true)
  last=$(grep '^{"played":' "$log" | tail -n 1)
  # (A command of the client's own, such as /clear, ends a turn of none.)
  turns=$(grep '"type":"result"' "$E2E_DIR/$1.stream" | grep -vc '"num_turns":0' || true)
  [[ $asked == "$answered" && $last == '{"played":"end_turn"}' && $turns == "$ended" ]]
}

# woken NAME NEEDLE: back once the client woke the session's model with no
# prompt typed (for an event of a watch, or the end of a background command),
# showed it NEEDLE, and is waiting again.
woken() {
  wait_until "shown $1 $(printf '%q' "$2")" ||
    fail "session $1 was never shown '$2': $(cat "$E2E_DIR/$1.stderr")"
  wait_until "idle $1" || fail "session $1 did not come to rest after '$2'"
  printf -v "SESSION_SAID_$1" '%s' "$(session_results "$1")"
}

# say NAME PROMPT: one prompt (one line) to the session, back once its turn
# has ended, and every turn so far has ended well.
say() {
  local fd_var="SESSION_FD_$1" said_var="SESSION_SAID_$1"
  printf '%s\n' "$2" >&"${!fd_var}"
  printf -v "$said_var" '%s' $((${!said_var} + 1))
  wait_until "(( \$(session_results $1) >= ${!said_var} ))" ||
    fail "session $1 gave no result for '$2': $(cat "$E2E_DIR/$1.stderr")"
  ! grep '"type":"result"' "$E2E_DIR/$1.stream" | grep -qv '"subtype":"success"' ||
    fail "session $1 did not succeed at '$2': $(grep '"type":"result"' "$E2E_DIR/$1.stream")"
}

# end_session NAME: the session's input ends; true once the client has ended
# well.
end_session() {
  local fd_var="SESSION_FD_$1" pid_var="SESSION_PID_$1"
  local fd=${!fd_var}
  exec {fd}>&-
  wait "${!pid_var}" || fail "session $1 did not end well: $(cat "$E2E_DIR/$1.stderr")"
}

# session_id NAME: the session's current id, that of its last turn's result
# (a /clear or /compact goes on in a session of a new id); before its first
# result, the id the client started it with.
session_id() {
  local line
  line=$(grep '"type":"result"' "$E2E_DIR/$1.stream" | tail -n 1)
  [[ -n $line ]] || line=$(grep -m 1 '"session_id":"' "$E2E_DIR/$1.stream")
  grep -o '"session_id":"[^"]*"' <<<"$line" | head -n 1 | cut -d'"' -f4
}

# task_stop_turns: the mock's turns that stop the session's last background
# command, as /zut:force-stop asks (the client loads the tool first).
task_stop_turns() {
  printf '%s' '{"tool": "ToolSearch", "input": {"query": "select:TaskStop"}},
  {"tool": "TaskStop", "input": {"task_id": "@task@"}}'
}

# The commands as the plug-in's skills write them, for the cases that play a
# skill's steps (each case checks that the skill it ran holds them).
skill_listen='"$KEZ" poll "<id>" listen --setup --session-id "$KEZ_SESSION_ID"'
skill_rearm='"$KEZ" poll "<id>" listen'
skill_listen_live='"$KEZ" poll "<id>" listen --setup --live --session-id "$KEZ_SESSION_ID"'
skill_rearm_live='"$KEZ" poll "<id>" listen --live'
skill_start='"$KEZ" live start "<id>"'
skill_download='"$KEZ" live psyche-download "<id>"'
skill_signoff='"$KEZ" live signoff "<id>"'

# held TURN FILE: the turn (or the first of a list of turns), answered only
# once FILE exists. when TURN TEXT: the same, played for the first request
# whose last message holds TEXT.
held() { printf '{"after": %s, %s' "$(json "$2")" "${1#\{}"; }
when() { printf '{"when": %s, %s' "$(json "$2")" "${1#\{}"; }

# watch_turn COMMAND [TIMEOUT_MS] / watch_turns COMMAND [TIMEOUT_MS]: a mock's
# turn that watches the command's lines with the Monitor tool as the skills
# say (a deadline of 30 minutes unless given); the second loads the tool
# first, as a session does the first time.
watch_turn() {
  printf '{"tool": "Monitor", "input": {"description": "zut event", "persistent": true, "timeout_ms": %s, "command": %s}}' \
    "${2:-1800000}" "$(json "$1")"
}
watch_turns() {
  printf '{"tool": "ToolSearch", "input": {"query": "select:Monitor"}}, %s' "$(watch_turn "$@")"
}

# start_turns ID [TIMEOUT_MS]: the mock's turns of the last step of
# `/zut:live`, which starts the agent ID (its listener's watch ending after
# TIMEOUT_MS when given).
start_turns() {
  printf '%s,\n' "$(watch_turns "$(fill "$skill_listen_live" '<id>' "$1")" "${2:-}")" \
    "$(bash_turn "$(fill "$skill_start" '<id>' "$1")")" "$(bash_turn "$(fill "$skill_download" '<id>' "$1")")"
  printf '{"text": "%s is live"}' "$1"
}

# wrapper_polls ID: back once the wrapper of the agent ID has reached its
# first poll; sets wrapper_pid.
wrapper_polls() {
  local log=$ZUT_HOME/logs/psyche-wrapper-$1.log
  wait_until "[[ -e '$log' ]] && grep -q 'poll iteration 1 starting' '$log'" ||
    fail "the wrapper of $1 never reached its first poll: $(cat "$log" 2>/dev/null)"
  wrapper_pid=$(cat "$ZUT_HOME/status/.psyche-wrapper-$1.pid")
}

# agent_serves SESSION ID: once the wrapper of the agent ID has reached its
# first poll, Self's perch record carries the session's own id; sets
# wrapper_pid.
agent_serves() {
  local info=$ZUT_HOME/kezery/$2/info.json
  wrapper_polls "$2"
  expect_in "$(cat "$info")" "\"session_id\":\"$(session_id "$1")\"" "the perch record of $2"
  expect_in "$(cat "$info")" '"state":"live"' "the perch record of $2"
}
