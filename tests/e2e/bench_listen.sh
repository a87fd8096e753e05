# The time from `kez send` to the listening model: a session of the real
# client listens as `/zut:listen` says, and messages are sent to it one after
# another, each once the session is idle again. Each figure is the time from
# the start of the send to the request that showed the model the message, as
# the mock logged it. Run by scripts/bench-listen, not by the test suite.
# Environment: BENCH_MESSAGES (how many), BENCH_OUT (the results file, or -).
export ZUT_HOME=$E2E_DIR/zut
count=${BENCH_MESSAGES:-20}
start_mock B "[$(watch_turns "$(fill "$skill_listen" '<id>' beta)"), {\"text\": \"listening\"}]"
start_session B
say B "/zut:listen beta"
wait_until "[[ \$(sqlite3 '$ZUT_HOME/kezery/.registry' \"SELECT count(*) FROM agents WHERE id = 'beta'\" 2>/dev/null) == 1 ]]" ||
  fail "beta's listener never registered"

# shown_at NEEDLE: when the first request that held NEEDLE came in.
shown_at() {
  node -e '
    const lines = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean);
    for (const l of lines) if (l.includes(process.argv[2])) { console.log(JSON.parse(l).at); process.exit(0); }
    process.exit(1);
  ' "$E2E_DIR/B.log" "$1"
}
times=()
for ((i = 1; i <= count; i++)); do
  body=E2E_TIMED_$i
  sent=$(date +%s%3N)
  echo "$body" | "$KEZ_BIN" send beta alpha 2>/dev/null || fail "the send of $body failed"
  woken B "&gt;$body&lt;"
  times+=($(($(shown_at "&gt;$body&lt;") - sent)))
done
stop_sessions

row=$(printf '%s\n' "${times[@]}" | sort -n | awk '
  { v[NR] = $1 }
  END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "| send to the listening model (%d messages) | %d ms | %d ms | %d ms |\n", NR, m, v[1], v[NR] }')
table=$(printf '| row | median | min | max |\n|---|---|---|---|\n%s\n' "$row")
echo "$table"
out=${BENCH_OUT:--}
if [[ $out != - ]]; then
  {
    echo "# A message to a listening session, in the real client"
    echo
    echo "scripts/bench-listen on $(date -u +%Y-%m-%d), $(nproc) cores: the time from the start of \`kez send\`"
    echo "to the request of the client that showed the listening session's model the message (the Monitor"
    echo "tool's event of the listener's line), each message sent once the session was idle again."
    echo
    echo "$table"
  } >"$out"
fi
