# A Claude run of the Psyche with the real client: a first real run in the
# tracked store makes the session; the wrapper's turn resumes it with its own
# command line. The model writes one file inside the store and one outside
# it, and tries a shell command that writes outside: the first is written,
# the others are refused, and the reply comes back.
export ZUT_HOME=$E2E_DIR/zut
store=$ZUT_HOME/psyches/tracked
outside=$E2E_DIR/outside
mkdir -p "$store" "$outside"
start_mock P "[{\"text\": \"awake\"},
  {\"tool\": \"Write\", \"input\": {\"file_path\": \"$store/e2e-inside.txt\", \"content\": \"E2E_INSIDE\"}},
  {\"tool\": \"Write\", \"input\": {\"file_path\": \"$outside/e2e-outside.txt\", \"content\": \"E2E_OUTSIDE\"}},
  {\"bash\": \"echo E2E_BASH > $outside/e2e-bash.txt\"},
  {\"text\": \"E2E_PSYCHE_REPLY\"}]"
client_env P
api=(ANTHROPIC_BASE_URL="http://127.0.0.1:$MOCK_PORT_P" ANTHROPIC_API_KEY=sk-ant-mock-key)

(
  cd "$store"
  env "${client_vars[@]}" "${api[@]}" timeout 150 "$CLAUDE_BIN" -p "wake up" --output-format json \
    </dev/null >"$E2E_DIR/first.json" 2>"$E2E_DIR/first.stderr"
) || fail "first run failed: $(cat "$E2E_DIR/first.stderr" "$E2E_DIR/first.json")"
session=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).session_id)' \
  "$E2E_DIR/first.json")

# The turn finds `claude` on the search path, as the wrapper does.
mkdir -p "$E2E_DIR/bin"
ln -s "$CLAUDE_BIN" "$E2E_DIR/bin/claude"
(
  cd "$E2E_DIR"
  env "${client_vars[@]}" "${api[@]}" PATH="$E2E_DIR/bin:$PATH" KEZ_SESSION_ID=self-session \
    timeout 200 "$PSYCHE_TURN" alpha "$session" '<EVENT type="msg" from="beta">write both files</EVENT>' \
    >"$E2E_DIR/turn.out" 2>"$E2E_DIR/turn.stderr"
) || fail "the Psyche's turn failed: $(cat "$E2E_DIR/turn.stderr" "$E2E_DIR/turn.out" "$ZUT_HOME/logs/psyche-wrapper-alpha.log")"

turn=$(cat "$E2E_DIR/turn.out")
expect_in "$turn" $'exit=0\nreply=E2E_PSYCHE_REPLY' "the turn's reply"
[[ $(cat "$store/e2e-inside.txt" 2>/dev/null) == E2E_INSIDE ]] || fail "the write inside the store did not happen"
[[ ! -e $outside/e2e-outside.txt ]] || fail "the write outside the store happened"
[[ ! -e $outside/e2e-bash.txt ]] || fail "the shell command outside the store ran"

# The resumed run was asked with the framed prompt, after the first run's history.
asked=$(request_text P 2)
expect_in "$asked" 'wake up' "the resumed history"
expect_in "$asked" '[Current time: ' "the time line"
expect_in "$asked" $'Inbound msg envelope at (no timestamp):' "the prompt header"
expect_in "$asked" 'write both files' "the decoded body"
expect_not_in "$asked" '<EVENT type="msg"' "the transport framing"
log=$(cat "$ZUT_HOME/logs/psyche-wrapper-alpha.log")
expect_in "$log" '[PSYCHE] resume (exit=0):' "the wrapper log"
