#!/usr/bin/env bash
# Sets up what is missing, builds what changed, and starts tallowdesk with the given options.
set -euo pipefail
cd "$(dirname "$0")/.."

serve=0
for argument in "$@"; do [ "$argument" = "--serve" ] && serve=1; done
if [ "$serve" -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'MSG'
tallowdesk needs a display for its window, and this session has none (DISPLAY and WAYLAND_DISPLAY are unset).
  - on a desktop: run this command from a terminal of the desktop session;
  - on a server: run it under a virtual display: xvfb-run -a ./scripts/run.sh
  - or without a window: ./scripts/run.sh --serve   (then open the printed address in a browser)
MSG
  exit 1
fi

# The build's own output is kept in a log and shown only when something fails.
log=build/run-build.log
mkdir -p build
[ -f build/bin/tallowdesk ] || echo "tallowdesk: first build, this takes a few minutes (log: $log)" >&2
if ! TBK_PAGES=app TBK_TARGETS="tallowdesk lorecask_mcp tbk_vec0" \
    scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBK_UNITY_BUILD=ON >"$log" 2>&1; then
  cat "$log" >&2
  echo "tallowdesk: the build failed (log: $log)" >&2
  exit 1
fi
exec build/bin/tallowdesk "$@"
