#!/usr/bin/env bash
# Helpers of the end-to-end cases: a mock Messages API per session, runs of
# the real client against it, and checks of what the client sent.

source "$(dirname "${BASH_SOURCE[0]}")/mock.sh"
trap stop_mocks EXIT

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
  local port_var="MOCK_PORT_$name"
  local client_vars
  client_env "$name"
  (
    cd "$E2E_DIR/$name/work"
    env "${client_vars[@]}" \
      ANTHROPIC_BASE_URL="http://127.0.0.1:${!port_var}" ANTHROPIC_API_KEY=sk-ant-mock-key \
      timeout 150 "$CLAUDE_BIN" -p "$prompt" --output-format json --allowedTools Bash \
      "${plugin[@]}" "$@" </dev/null >"$E2E_DIR/$name.result.json" \
      2>"$E2E_DIR/$name.stderr"
  ) || fail "claude run $name failed: $(cat "$E2E_DIR/$name.stderr" "$E2E_DIR/$name.result.json")"
  grep -q '"subtype":"success"' "$E2E_DIR/$name.result.json" ||
    fail "claude run $name did not succeed: $(cat "$E2E_DIR/$name.result.json")"
}

# stream_start NAME: one real client of session NAME, with the plug-in, that
# takes its prompts one by one in stream-json form (each from stream_say) in
# one process, as a person types them; stream_end NAME ends its input and
# waits for it. Its output lines in $E2E_DIR/NAME.stream.
stream_start() {
  local name=$1 client_vars port_var="MOCK_PORT_$1"
  client_env "$name"
  mkfifo "$E2E_DIR/$name.in"
  (
    cd "$E2E_DIR/$name/work"
    env "${client_vars[@]}" ANTHROPIC_BASE_URL="http://127.0.0.1:${!port_var}" ANTHROPIC_API_KEY=sk-ant-mock-key \
      timeout 150 "$CLAUDE_BIN" -p --input-format stream-json --output-format stream-json --verbose \
      --allowedTools Bash --plugin-dir "$KEZ_PLUGIN" <"$E2E_DIR/$name.in" >"$E2E_DIR/$name.stream" \
      2>"$E2E_DIR/$name.stderr"
  ) &
  printf -v "stream_pid_$name" '%s' "$!"
  local fd
  exec {fd}>"$E2E_DIR/$name.in"
  printf -v "stream_fd_$name" '%s' "$fd"
  printf -v "stream_said_$name" '%s' 0
}

# stream_results NAME: how many prompts of the stream have their result.
stream_results() { grep -c '"type":"result"' "$E2E_DIR/$1.stream" 2>/dev/null || true; }

# stream_say NAME PROMPT: gives the stream its next prompt and waits for its
# result.
stream_say() {
  local name=$1 prompt=$2 fd_var="stream_fd_$1" said_var="stream_said_$1"
  node -e 'console.log(JSON.stringify({type: "user", message: {role: "user", content: process.argv[1]}}))' \
    "$prompt" >&"${!fd_var}"
  printf -v "$said_var" '%s' $((${!said_var} + 1))
  wait_until "(( \$(stream_results $name) >= ${!said_var} ))" ||
    fail "no result for '$prompt': $(cat "$E2E_DIR/$name.stderr")"
}

# stream_session NAME: the session id of the stream's last result, the
# session's current one.
stream_session() {
  grep '"type":"result"' "$E2E_DIR/$1.stream" | tail -n 1 |
    node -e 'console.log(JSON.parse(require("fs").readFileSync(0, "utf8")).session_id)'
}

stream_end() {
  local fd_var="stream_fd_$1" pid_var="stream_pid_$1"
  local fd=${!fd_var}
  exec {fd}>&-
  wait "${!pid_var}" || fail "the stream session $1 failed: $(cat "$E2E_DIR/$1.stderr")"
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
