#!/usr/bin/env bash
# Sets up what is missing, builds, and starts tallowdesk with the given options.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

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
exec build/bin/tallowdesk "$@"
