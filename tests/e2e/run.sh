#!/usr/bin/env bash
# Runs one end-to-end case in a network namespace of its own, where only the
# loopback interface exists: the real client can reach nothing but the mock.
# Usage: run.sh CASE (a file case_CASE.sh beside this one, or the path of a
# script written as a case is).
# Environment: KEZ_BIN, KEZ_PLUGIN (the built plug-in folder), CLAUDE_BIN.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case_file=$here/case_$1.sh
[[ $1 != */* ]] || case_file=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

if [[ ! -x ${CLAUDE_BIN:-} ]]; then
  echo "SKIP: the Claude Code client is not installed (run scripts/setup)"
  exit 77
fi
for tool in node unshare ip timeout; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done

export E2E_DIR
E2E_DIR=$(mktemp -d /tmp/kez-e2e-XXXXXX)
trap 'rm -rf "$E2E_DIR"' EXIT
# Root makes a plain network namespace; anyone else maps themselves to root in
# a user namespace first.
if [[ $(id -u) -eq 0 ]]; then ns=(unshare -n); else ns=(unshare -rn); fi
"${ns[@]}" bash -c 'ip link set lo up && exec bash "$0" "$1"' "$here/lib_entry.sh" "$case_file"
