#!/usr/bin/env bash
# Stops the test web server of a state folder (ctest fixture clean-up).
#   tools/test-server/stop.sh STATE_DIR
set -uo pipefail
info="$1/info.json"
[ -f "$info" ] || exit 0
pid="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$info" 2>/dev/null)"
if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
fi
rm -f "$info"
exit 0
