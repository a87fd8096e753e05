# The plug-in installed as a user installs it: a copy of the built tree added
# to a fresh client as the marketplace dostra and zut@dostra installed from
# it, then a session started without --plugin-dir. Its SessionStart hook
# gives the session's commands the installed copy in the client's cache, a
# message sent to the session's perch shows in its next prompt, and a live
# agent started there goes on in the newer executable once a second version
# is built into the marketplace and updated in the client: its wrapper hands
# the Psyche's session over without a fresh launch.
export ZUT_HOME=$E2E_DIR/zut
export E2E_WITHOUT_PLUGIN=1
root=$(cd "$e2e_helpers/../.." && pwd)

# The checkout as the build leaves it: the marketplace file and the plug-in
# folder, whose files the build lets nobody but their owner change (the
# installed copy keeps that, and the hand-off trusts no other file).
checkout=$E2E_DIR/checkout
mkdir -p "$checkout/.claude-plugin" "$checkout/build"
cp "$root/.claude-plugin/marketplace.json" "$checkout/.claude-plugin/"
cp -a "$KEZ_PLUGIN" "$checkout/build/plugin"
version=$("$KEZ_BIN" --version | cut -d' ' -f2)

start_mock P '[{"text": "ready"},
  {"text": "[[REPLY]]\nE2E_ANSWER_ONE\n[[/REPLY]]"},
  {"text": "[[REPLY]]\nE2E_ANSWER_TWO\n[[/REPLY]]"}]'
psyche_client P
start_mock S "[$(bash_turn "printf '%s' \"\$KEZ\" >$E2E_DIR/kez-path && \"\$KEZ\" setup alpha && PATH=$E2E_DIR/bin:\$PATH \"\$KEZ\" live start alpha"),
  {\"text\": \"alpha is live\"}, {\"text\": \"seen\"}]"

# The user's client commands, in S's configuration folder and home.
client() {
  local client_vars
  client_vars_for S
  (cd "$E2E_DIR/S/work" && env "${client_vars[@]}" timeout 150 "$CLAUDE_BIN" plugin "$@" 2>&1)
}
out=$(client validate "$checkout") || fail "marketplace validate: $out"
expect_in "$out" 'Validation passed' "the marketplace's validation"
out=$(client marketplace add "$checkout") || fail "marketplace add: $out"
out=$(client install zut@dostra) || fail "plugin install: $out"
expect_in "$out" 'Successfully installed plugin: zut@dostra' "plugin install"
cache=$E2E_DIR/S/config/plugins/cache/dostra/zut
manifest=$(cat "$E2E_DIR/S/config/plugins/installed_plugins.json")
expect_in "$manifest" "\"installPath\": \"$cache/$version\"" "the client's manifest"
[[ -x $cache/$version/bin/kez && -f $cache/$version/hooks/hooks.json ]] ||
  fail "no installed copy in $cache/$version: $(ls -R "$cache")"

start_session S
say S "go live"
[[ $(cat "$E2E_DIR/kez-path") == "$cache/$version/bin/kez" ]] ||
  fail "\$KEZ names $(cat "$E2E_DIR/kez-path"), not the installed copy"
wrapper_polls alpha
old_pid=$wrapper_pid
[[ $(readlink "/proc/$old_pid/exe") == "$cache/$version/bin/kez" ]] ||
  fail "the wrapper runs $(readlink "/proc/$old_pid/exe")"

echo E2E_HELLO | "$KEZ_BIN" send alpha bob >/dev/null
say S "anything new?"
prompt=$(request_text S 3)
expect_in "$prompt" '<kez_message from="bob" priority="high">E2E_HELLO</kez_message>' "the next prompt"
[[ $(pending alpha) == 0 ]] || fail "the message stayed in alpha's spool"

# A second version built into the marketplace: the same program, its version
# stamped one higher, and the plug-in's manifest saying so.
IFS=. read -r major minor patch <<<"$version"
newer=$major.$minor.$((patch + 1))
((${#newer} == ${#version})) || newer=$major.$((minor + 1)).0
((${#newer} == ${#version})) || fail "no stamp of the length of $version"
perl -0777 -pi -e "s/\\Q$version\\E(?=\\0)/$newer/g" "$checkout/build/plugin/bin/kez"
[[ $("$checkout/build/plugin/bin/kez" --version) == "kez $newer" ]] || fail "the stamp did not take"
sed -i "s/\"version\": \"$version\"/\"version\": \"$newer\"/" "$checkout/build/plugin/.claude-plugin/plugin.json"
out=$(client marketplace update dostra) || fail "marketplace update: $out"
out=$(client update zut@dostra) || fail "plugin update: $out"
expect_in "$out" "updated from $version to $newer" "plugin update"
[[ -x $cache/$newer/bin/kez && -e $cache/$version/.orphaned_at ]] ||
  fail "the update left $(ls -aR "$cache")"

# The wrapper answers the message its poll waits for, then hands over to the
# newer executable, which answers the next one in the same Psyche session.
log=$ZUT_HOME/logs/psyche-wrapper-alpha.log
replied() {
  [[ $(sqlite3 "$ZUT_HOME/kezery/beta/spool.db" \
    "SELECT count(*) FROM messages WHERE from_id = 'alpha-psyche' AND body = '$1'" 2>/dev/null) == 1 ]]
}
echo E2E_QUESTION_ONE | "$KEZ_BIN" send alpha-psyche beta >/dev/null
wait_until "replied E2E_ANSWER_ONE" || fail "no first answer: $(cat "$log")"
wait_until "grep -q 'HANDOFF wrapper: new pid=' '$log'" || fail "no hand-off: $(cat "$log")"
new_pid=$(cat "$ZUT_HOME/status/.psyche-wrapper-alpha.pid")
[[ $new_pid != "$old_pid" ]] || fail "the pid file still names the old wrapper"
wait_until "[[ ! -d /proc/$old_pid ]]" || fail "the old wrapper did not end"
[[ $(readlink "/proc/$new_pid/exe") == "$cache/$newer/bin/kez" ]] ||
  fail "the successor runs $(readlink "/proc/$new_pid/exe")"
echo E2E_QUESTION_TWO | "$KEZ_BIN" send alpha-psyche beta >/dev/null
wait_until "replied E2E_ANSWER_TWO" || fail "no answer from the successor: $(cat "$log")"

wrapper_log=$(cat "$log")
expect_in "$wrapper_log" 'HANDOFF: skipping init_session, rehydrated from wrapper-state.json' "the wrapper log"
[[ $(requests P) == 3 ]] || fail "the Psyche's mock saw $(requests P) turns, not 3"
expect_in "$(request_text P 3)" 'E2E_QUESTION_ONE' "the successor's turn, resumed"
boots=$(grep -c '"trigger":"boot"' "$ZUT_HOME/psyches/tracked/agents/alpha/sessions.log")
[[ $boots == 1 ]] || fail "the session log has $boots boot rows"

"$cache/$newer/bin/kez" live stop alpha >/dev/null || fail "live stop"
wait_until "[[ ! -d /proc/$new_pid ]]" || fail "the successor did not end"
end_session S
