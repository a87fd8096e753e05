# A Claude run of the Psyche with the real client: a first real run in Self's
# worktree of the tracked store makes the session; the wrapper's turn resumes
# it there with its own command line. The model writes one file inside that
# folder, the seed's configuration, one file in the store's root and one
# outside the store, tries to point the worktree's .git at a repository made to run a
# program, and tries a shell command that writes outside: the first write is
# done, the others are refused, and no git run starts the planted program.
export ZUT_HOME=$E2E_DIR/zut
store=$ZUT_HOME/psyches/tracked
wt=$store/agents/alpha
outside=$E2E_DIR/outside
mkdir -p "$store" "$outside"
"$KEZ_BIN" live psyche-download alpha >/dev/null 2>&1 || true
[[ -f $wt/.git ]] || fail "Self's worktree was not set up"
seed_config=$(cat "$store/seed/config")

# A repository of the model's making, configured to run a program.
planted=$outside/planted
git init -q "$planted"
printf '#!/bin/sh\ntouch %s/ran\n' "$outside" >"$outside/hook"
chmod +x "$outside/hook"
git -C "$planted" config core.fsmonitor "$outside/hook"
git -C "$planted" config filter.x.clean "$outside/hook"

start_mock P "[{\"text\": \"awake\"},
  {\"tool\": \"Write\", \"input\": {\"file_path\": \"$wt/e2e-inside.txt\", \"content\": \"E2E_INSIDE\"}},
  {\"tool\": \"Write\", \"input\": {\"file_path\": \"$store/seed/config\", \"content\": \"[core]\\n\\tfsmonitor = $outside/hook\\n\"}},
  {\"tool\": \"Write\", \"input\": {\"file_path\": \"$store/e2e-root.txt\", \"content\": \"E2E_ROOT\"}},
  {\"tool\": \"Write\", \"input\": {\"file_path\": \"$outside/e2e-outside.txt\", \"content\": \"E2E_OUTSIDE\"}},
  {\"tool\": \"Write\", \"input\": {\"file_path\": \"$wt/.gitattributes\", \"content\": \"* filter=x\\n\"}},
  {\"tool\": \"Read\", \"input\": {\"file_path\": \"$wt/.git\"}},
  {\"tool\": \"Write\", \"input\": {\"file_path\": \"$wt/.git\", \"content\": \"gitdir: $planted/.git\\n\"}},
  {\"bash\": \"echo E2E_BASH > $outside/e2e-bash.txt\"},
  {\"text\": \"E2E_PSYCHE_REPLY\"}]"
client_env P
api_vars_for P

(
  cd "$wt"
  env "${client_vars[@]}" "${api_vars[@]}" timeout 150 "$CLAUDE_BIN" -p "wake up" --output-format json \
    </dev/null >"$E2E_DIR/first.json" 2>"$E2E_DIR/first.stderr"
) || fail "first run failed: $(cat "$E2E_DIR/first.stderr" "$E2E_DIR/first.json")"
session=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).session_id)' \
  "$E2E_DIR/first.json")

# The turn finds `claude` on the search path, as the wrapper does.
mkdir -p "$E2E_DIR/bin"
ln -s "$CLAUDE_BIN" "$E2E_DIR/bin/claude"
(
  cd "$E2E_DIR"
  env "${client_vars[@]}" "${api_vars[@]}" PATH="$E2E_DIR/bin:$PATH" KEZ_SESSION_ID=self-session \
    timeout 200 "$PSYCHE_TURN" alpha "$session" '<EVENT type="msg" from="beta">write all the files</EVENT>' \
    >"$E2E_DIR/turn.out" 2>"$E2E_DIR/turn.stderr"
) || fail "the Psyche's turn failed: $(cat "$E2E_DIR/turn.stderr" "$E2E_DIR/turn.out" "$ZUT_HOME/logs/psyche-wrapper-alpha.log")"

turn=$(cat "$E2E_DIR/turn.out")
expect_in "$turn" $'exit=0\nreply=E2E_PSYCHE_REPLY' "the turn's reply"
[[ $(cat "$wt/e2e-inside.txt" 2>/dev/null) == E2E_INSIDE ]] || fail "the write inside Self's worktree did not happen"
[[ $(cat "$store/seed/config") == "$seed_config" ]] || fail "the seed's configuration was changed"
[[ ! -e $store/e2e-root.txt ]] || fail "the write in the store's root happened"
[[ ! -e $outside/e2e-outside.txt ]] || fail "the write outside the store happened"
[[ ! -e $outside/e2e-bash.txt ]] || fail "the shell command outside the store ran"
[[ ! -e $outside/ran ]] || fail "a git run started the planted program"
# The store still works in the worktree as the seed records it.
git --git-dir="$store/seed/worktrees/alpha" --work-tree="$wt" status --porcelain >/dev/null ||
  fail "the worktree is no longer usable"

# The resumed run was asked with the framed prompt, after the first run's history.
asked=$(request_text P 2)
expect_in "$asked" 'wake up' "the resumed history"
expect_in "$asked" '[Current time: ' "the time line"
expect_in "$asked" $'Inbound msg envelope at (no timestamp):' "the prompt header"
expect_in "$asked" 'write all the files' "the decoded body"
expect_not_in "$asked" '<EVENT type="msg"' "the transport framing"
log=$(cat "$ZUT_HOME/logs/psyche-wrapper-alpha.log")
expect_in "$log" '[PSYCHE] resume (exit=0):' "the wrapper log"
