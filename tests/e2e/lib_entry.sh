#!/usr/bin/env bash
# Inside the namespace: loads the helpers, then the case.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$1"
echo "PASS: $(basename "$1" .sh)"
