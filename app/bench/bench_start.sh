#!/usr/bin/env bash
# bench_start: the program's start and its memory at rest, beside a bare
# WebKitGTK view of the same two built pages (start_bare_view), one after the
# other in one run, each on an empty home folder under a virtual display and a
# session bus of its own. For each: the time from launch to its first visible
# window; after it settles, the PSS and USS (private clean + private dirty) of
# the process and of each web process it started; its thread count and the
# threads that carry no name of their own (they show the process's name). PSS
# moves with whatever else maps the same libraries, so the ratios to the bare
# view in one run are the figures to compare.
#
#   bench_start [--settle SECONDS]      (other arguments are ignored)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${TESK_BENCH_PROGRAM:-$here/tesk}
bare=${TESK_BENCH_BARE_VIEW:-$here/start_bare_view}
dist=${TESK_BENCH_DIST:-@TESK_WEB_DIST@}

if [ "${BENCH_START_INNER:-}" != 1 ]; then
  settle=6
  while [ $# -gt 0 ]; do
    case "$1" in
      --settle) settle=$2; shift 2 ;;
      *) shift ;;
    esac
  done
  for tool in xvfb-run dbus-run-session xdotool; do
    command -v "$tool" >/dev/null || { echo "bench_start: $tool is missing"; exit 1; }
  done
  [ -f "$dist/windows/opening/index.html" ] || { echo "bench_start: no built pages in $dist"; exit 1; }
  # One run of a command line under its own home, bus and display.
  measure_one() {
    local label=$1; shift
    local home
    home=$(mktemp -d /tmp/tesk-bench-start-XXXXXX)
    mkdir -p "$home/run" && chmod 700 "$home/run"
    env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS \
      HOME="$home" XDG_RUNTIME_DIR="$home/run" BENCH_START_INNER=1 BENCH_START_LABEL="$label" \
      BENCH_START_SETTLE="$settle" \
      dbus-run-session -- xvfb-run -a -s "-screen 0 1360x768x24 -noreset" "$0" "$@" 2>"$home/stderr" | grep '^figure ' || true
    [ -n "${BENCH_START_KEEP:-}" ] && cat "$home/stderr" >&2
    rm -rf "$home"
  }
  figures=$( { measure_one program "$program"; measure_one bare "$bare" "$dist"; } )
  printf '%s\n' "$figures" | awk '
    $1 == "figure" { v[$2 "." $3] = $4; if ($2 == "program" || $2 == "bare") seen[$2] = 1 }
    function r(a, b) { return b > 0 ? sprintf("%.2fx", a / b) : "n/a" }
    END {
      if (!seen["program"] || !seen["bare"]) { print "bench_start: a run gave no figures"; exit 1 }
      printf "%-34s %12s %12s %8s\n", "", "program", "bare view", "ratio"
      split("first_window_ms pss_mb uss_mb threads unnamed_threads", keys, " ")
      names["first_window_ms"] = "first visible window (ms)"
      names["pss_mb"] = "PSS at rest, all processes (MB)"
      names["uss_mb"] = "USS at rest, all processes (MB)"
      names["threads"] = "threads of the main process"
      names["unnamed_threads"] = "threads without a name of their own"
      for (i = 1; i <= 5; i++) {
        k = keys[i]
        printf "%-34s %12s %12s %8s\n", names[k], v["program." k], v["bare." k], \
          (k == "unnamed_threads" ? "" : r(v["program." k], v["bare." k]))
      }
      print ""
      for (key in v) if (key ~ /\.proc\./) print "  " key " " v[key] | "sort"
      close("sort")
      printf "pss_ratio_to_bare %s\nuss_ratio_to_bare %s\n", r(v["program.pss_mb"], v["bare.pss_mb"]), \
        r(v["program.uss_mb"], v["bare.uss_mb"])
    }'
  exit $?
fi

# Inside: launch, wait for the first visible window, settle, measure.
label=$BENCH_START_LABEL
start=$(date +%s%N)
"$@" >/dev/null 2>&1 &
pid=$!
title='^Tesk$'
[ "$label" = bare ] && title='^Bare view$'
shown=""
for _ in $(seq 1 3000); do
  if xdotool search --onlyvisible --pid "$pid" --name "$title" >/dev/null 2>&1; then shown=$(date +%s%N); break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.01
done
[ -n "$shown" ] || { kill "$pid" 2>/dev/null; exit 1; }
echo "figure $label first_window_ms $(( (shown - start) / 1000000 ))"
sleep "$BENCH_START_SETTLE"

descendants() {
  local p
  for p in $(pgrep -P "$1" || true); do echo "$p"; descendants "$p"; done
}
pss=0; uss=0
for p in "$pid" $(descendants "$pid"); do
  [ -r "/proc/$p/smaps_rollup" ] || continue
  name=$(cat "/proc/$p/comm")
  case "$name" in WebKit*|"$(cat /proc/$pid/comm)") ;; *) continue ;; esac
  read -r ppss puss < <(awk '/^Pss:/ {p = $2} /^Private_(Clean|Dirty):/ {u += $2} END {print p, u}' "/proc/$p/smaps_rollup")
  pss=$((pss + ppss)); uss=$((uss + puss))
  echo "figure $label proc.${name// /_}.pss_mb $(awk -v k="$ppss" 'BEGIN {printf "%.1f", k / 1024}')"
  echo "figure $label proc.${name// /_}.uss_mb $(awk -v k="$puss" 'BEGIN {printf "%.1f", k / 1024}')"
done
echo "figure $label pss_mb $(awk -v k="$pss" 'BEGIN {printf "%.1f", k / 1024}')"
echo "figure $label uss_mb $(awk -v k="$uss" 'BEGIN {printf "%.1f", k / 1024}')"
own=$(cat "/proc/$pid/comm")
threads=0; unnamed=0
for t in /proc/"$pid"/task/*; do
  threads=$((threads + 1))
  [ "${t##*/}" = "$pid" ] && continue
  [ "$(cat "$t/comm" 2>/dev/null)" = "$own" ] && unnamed=$((unnamed + 1))
done
echo "figure $label threads $threads"
echo "figure $label unnamed_threads $unnamed"
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
