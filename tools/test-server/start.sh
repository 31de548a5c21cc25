#!/usr/bin/env bash
# Starts the test web server in the background for a test run (ctest fixture
# set-up) and waits until it listens.  tools/test-server/start.sh STATE_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
state="$1"
mkdir -p "$state"
"$here/stop.sh" "$state"
setsid python3 "$here/server.py" --dir "$state" >"$state/server.log" 2>&1 </dev/null &
for _ in $(seq 1 200); do
  [ -f "$state/info.json" ] && { cat "$state/info.json"; echo; exit 0; }
  kill -0 $! 2>/dev/null || break
  sleep 0.1
done
echo "test server did not start:" >&2
cat "$state/server.log" >&2
exit 1
