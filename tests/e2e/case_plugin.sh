# The project's plug-in folder passes the client's own validation.
client_env validate
out=$(cd "$E2E_DIR/validate/work" && env "${client_vars[@]}" timeout 150 "$CLAUDE_BIN" plugin validate "$KEZ_PLUGIN" 2>&1) ||
  fail "plugin validate: $out"
expect_in "$out" 'Validation passed' "plugin validate"
expect_in "$out" 'hook-check' "PreToolUse hook"
expect_in "$out" 'hook-prompt' "UserPromptSubmit hook"
expect_in "$out" 'plugin-session-start' "SessionStart hook"
