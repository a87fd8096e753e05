# The project's plug-in folder passes the client's own validation.
client_env validate
out=$(cd "$E2E_DIR/validate/work" && env "${client_vars[@]}" timeout 150 "$CLAUDE_BIN" plugin validate "$KEZ_PLUGIN" 2>&1) ||
  fail "plugin validate: $out"
expect_in "$out" 'Validation passed' "plugin validate"
expect_in "$out" 'hook-check' "PreToolUse hook"
expect_in "$out" 'hook-prompt' "UserPromptSubmit hook"
expect_in "$out" 'plugin-session-start' "SessionStart hook"
expect_in "$out" 'hook-stop' "Stop hook"
expect_in "$out" 'hook-idle' "Notification hook"
expect_in "$out" 'hook-subagent-start' "SubagentStart hook"
expect_in "$out" 'hook-subagent-stop' "SubagentStop hook"
expect_in "$out" 'cleanup-session' "SessionEnd hook"
# The slash commands that the texts shown to sessions name.
for skill in live listen force-stop commune list-agents send signoff; do
  expect_in "$out" "skills: zut:$skill" "the plug-in's skills"
done

# The Stop hook in a real session: on a fresh machine the first stop is held
# once for the primer; after the sentinel is rolled back, the next stop is
# held once for the changelog of the update.
export ZUT_HOME=$E2E_DIR/zut
E2E_FRESH_MACHINE=1
start_mock P '[{"text": "first answer"}, {"text": "primer shown"}, {"text": "second answer"}, {"text": "changelog shown"}]'
run_claude P "hello"
[[ $(requests P) == 2 ]] || fail "the primer did not hold the stop once: $(requests P) requests"
expect_in "$(request_text P 2)" '<zut-primer>' "primer block"
[[ -e $ZUT_HOME/primer-shown ]] || fail "no primer record"
"$KEZ_BIN" version-remind 1.11.5 || fail "version-remind"
run_claude P "again"
[[ $(requests P) == 4 ]] || fail "the update did not hold the stop once: $(requests P) requests"
block=$(request_text P 4)
expect_in "$block" '<zut-version-changelog>' "changelog block"
expect_in "$block" '<old>1.11.5</old>' "old version"
expect_in "$block" "<changelog_path>\$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>" "changelog read"
[[ $(cat "$ZUT_HOME/last-seen-version.json") == "{\"version\":\"$("$KEZ_BIN" --version | cut -d' ' -f2)\"}" ]] ||
  fail "sentinel not advanced"
