#!/usr/bin/env bash
# The local stand-in for the Messages API and the environment of a real
# client run against it, shared by the end-to-end cases (through lib.sh) and
# scripts/demo. Each keeps its files in the folder $E2E_DIR.

# The folder of these helpers, with the mock and the session player.
e2e_helpers=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mock_pids=()

# fail TEXT: the case fails; with E2E_SAVE set, its folder (the mocks'
# request logs, the sessions' output) is copied there first.
fail() {
  echo "FAIL: $*" >&2
  [[ -z ${E2E_SAVE:-} ]] || cp -r "$E2E_DIR" "$E2E_SAVE"
  exit 1
}

# stop_mocks: ends every mock started here.
stop_mocks() {
  local p
  for p in "${mock_pids[@]}"; do kill "$p" 2>/dev/null || true; done
}

# wait_until CONDITION: true once the bash CONDITION holds, false if it still
# does not when only a hang can explain it.
wait_until() {
  local give_up=$((SECONDS + 120))
  until eval "$1"; do
    ((SECONDS < give_up)) || return 1
    sleep 0.05
  done
}

# start_mock NAME 'TURNS-JSON' ['AGENT-TURNS-JSON']: a mock playing these
# turns (and these for its sub-agents); sets MOCK_PORT_NAME and leaves its
# request log in $E2E_DIR/NAME.log.
start_mock() {
  local name=$1 turns=$2 agent_turns=${3:-}
  if [[ -n $agent_turns ]]; then
    echo "{\"turns\": $turns, \"agent_turns\": $agent_turns}" >"$E2E_DIR/$name.script.json"
  else
    echo "{\"turns\": $turns}" >"$E2E_DIR/$name.script.json"
  fi
  MOCK_PORT_FILE="$E2E_DIR/$name.port" MOCK_LOG="$E2E_DIR/$name.log" \
    MOCK_SCRIPT="$E2E_DIR/$name.script.json" node "$e2e_helpers/mock_api.js" &
  mock_pids+=($!)
  wait_until "[[ -s '$E2E_DIR/$name.port' ]]" || fail "mock $name did not start"
  printf -v "MOCK_PORT_$name" '%s' "$(cat "$E2E_DIR/$name.port")"
}

# api_vars_for NAME: sets api_vars, the arguments of `env` that point a
# client at the mock NAME.
api_vars_for() {
  local port_var="MOCK_PORT_$1"
  api_vars=(ANTHROPIC_BASE_URL="http://127.0.0.1:${!port_var}" ANTHROPIC_API_KEY=sk-ant-mock-key)
}

# client_vars_for NAME: sets client_vars, the arguments of `env` for a client
# run of session NAME: a config folder and home of its own (made here, beside
# its work folder), none of the caller's git configuration or kez switches,
# and kez on the PATH.
client_vars_for() {
  local dir=$E2E_DIR/$1
  mkdir -p "$dir/config" "$dir/home" "$dir/work"
  client_vars=(
    -u ZUT_TRACE -u KEZ_UNDER_WRAPPER -u KEZ_HANDOFF_CHILD -u ZUT_WRAPPER_HANDOFF
    -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u LOCALAPPDATA -u USERPROFILE
    -u GIT_DIR -u GIT_WORK_TREE -u GIT_CONFIG_PARAMETERS -u GIT_CONFIG_COUNT
    GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES="$E2E_DIR"
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1
    CLAUDE_CONFIG_DIR="$dir/config" HOME="$dir/home" PATH="$(dirname "$KEZ_BIN"):$PATH"
  )
}
