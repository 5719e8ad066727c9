#!/usr/bin/env bash
# Builds the page, and for the tests its two check pages, when their sources changed since the
# last build of that page; a build with nothing changed takes a second.
# Usage: scripts/page.sh [app|all]   (app: the product's page only; all: also the benchmark page
# and the editor window check's page)
# The bundler's own output is kept in a log and shown only when a build fails.
set -euo pipefail
cd "$(dirname "$0")/../ui"

case "${1:-all}" in
  app) pages=(app) ;;
  all) pages=(app bench editor-check) ;;
  *) echo "usage: scripts/page.sh [app|all]" >&2; exit 2 ;;
esac

# One fingerprint of everything the pages are built from: sources, configuration, lock file.
fingerprint=$(find . \( -path ./node_modules -o -path './dist*' \) -prune -o -type f -print0 \
  | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
stamps=node_modules/.cache/tbk-pages
mkdir -p "$stamps"

out_dir() {
  case "$1" in
    app) echo dist ;;
    bench) echo dist-bench ;;
    editor-check) echo dist-editor-check ;;
  esac
}
vite_config() {
  case "$1" in
    app) echo vite.config.ts ;;
    bench) echo vite.bench.config.ts ;;
    editor-check) echo vite.editor-check.config.ts ;;
  esac
}

stale=()
for page in "${pages[@]}"; do
  if [ ! -f "$(out_dir "$page")/index.html" ] || [ "$(cat "$stamps/$page" 2>/dev/null)" != "$fingerprint" ]; then
    stale+=("$page")
  fi
done
[ "${#stale[@]}" -eq 0 ] && exit 0

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "page: '$*' failed" >&2
    return 1
  fi
}

echo "page: building ${stale[*]}" >&2
# The type check covers every page at once; each page then only needs its bundle. The bundler
# keeps little more than one core busy, so the pages are bundled side by side.
run "$logs/tsc" npx --no-install tsc --noEmit || exit 1
builds=()
for page in "${stale[@]}"; do
  rm -f "$stamps/$page"
  run "$logs/$page" npx --no-install vite build --config "$(vite_config "$page")" &
  builds+=("$!:$page")
done
failed=0
for build in "${builds[@]}"; do
  if wait "${build%%:*}"; then
    echo "$fingerprint" > "$stamps/${build#*:}"
  else
    failed=1
  fi
done
exit "$failed"
