#!/usr/bin/env bash
# Benchmark, not a test (it prints numbers and asserts nothing): the memory that the window's
# processes hold at rest. Starts tallowdesk under xvfb-run on a fresh data root and a fresh HOME
# (a first boot), waits, then sums the proportional set size (Pss of /proc/<pid>/smaps_rollup) of
# tallowdesk and every process it started (WebKit's web, network and other helper processes).
# Shared libraries count once in all: PSS splits each shared page between its users.
# Usage: bench/idle_memory.sh [path to tallowdesk] [seconds to wait, default 12]
set -euo pipefail

program=${1:-$(dirname "$0")/../build/bin/tallowdesk}
wait_seconds=${2:-12}
if [[ ! -x $program ]]; then
    echo "idle_memory: $program is not an executable (build first, or pass its path)" >&2
    exit 2
fi
for tool in xvfb-run xauth; do
    command -v "$tool" >/dev/null || { echo "idle_memory: $tool is missing" >&2; exit 2; }
done

scratch=$(mktemp -d /tmp/tbk-idle-memory-XXXXXX)
runner=
cleanup() {
    if [[ -n $runner ]] && kill -0 "$runner" 2>/dev/null; then
        [[ -s $scratch/pid ]] && kill -TERM "$(cat "$scratch/pid")" 2>/dev/null || true
        wait "$runner" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/home/.config" "$scratch/home/.cache" "$scratch/home/.local/share"
# The shell records its own pid and becomes tallowdesk, so the pid is the program's.
HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config XDG_CACHE_HOME=$scratch/home/.cache \
    XDG_DATA_HOME=$scratch/home/.local/share \
    xvfb-run -a -s "-screen 0 1280x800x24" sh -c 'echo $$ > "$1"; shift; exec "$@"' _ "$scratch/pid" "$program" \
    >"$scratch/out.log" 2>&1 &
runner=$!

for _ in $(seq 100); do
    [[ -s $scratch/pid ]] && break
    sleep 0.1
done
[[ -s $scratch/pid ]] || { echo "idle_memory: tallowdesk did not start" >&2; cat "$scratch/out.log" >&2; exit 1; }
root=$(cat "$scratch/pid")
sleep "$wait_seconds"
kill -0 "$root" 2>/dev/null || { echo "idle_memory: tallowdesk ended early" >&2; cat "$scratch/out.log" >&2; exit 1; }

# The program and its descendants, found through the parent pid of every process.
declare -A parent_of=()
for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    pid=${stat#/proc/}; pid=${pid%/stat}
    rest=${line##*) }
    set -- $rest
    parent_of[$pid]=$2
done
family=("$root")
grown=1
while ((grown)); do
    grown=0
    for pid in "${!parent_of[@]}"; do
        [[ " ${family[*]} " == *" $pid "* ]] && continue
        if [[ " ${family[*]} " == *" ${parent_of[$pid]} "* ]]; then
            family+=("$pid")
            grown=1
        fi
    done
done

total=0
printf 'idle memory %s s after start (proportional set size):\n' "$wait_seconds"
for pid in "${family[@]}"; do
    [[ -r /proc/$pid/smaps_rollup ]] || continue
    name=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n 1)
    name=${name##*/}
    [[ -n $name ]] || name=$(cat "/proc/$pid/comm" 2>/dev/null || echo "?")
    pss=$(awk '/^Pss:/ { print $2; exit }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    [[ -n $pss ]] || pss=0
    total=$((total + pss))
    printf '  %-24s pid %-8s %7.1f MB\n' "$name" "$pid" "$(awk -v kb="$pss" 'BEGIN { print kb / 1024 }')"
done
printf '  %-24s %12s %7.1f MB\n' "total" "" "$(awk -v kb="$total" 'BEGIN { print kb / 1024 }')"
