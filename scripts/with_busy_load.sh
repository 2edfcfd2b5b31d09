#!/usr/bin/env bash
# Usage: scripts/with_busy_load.sh N command [args...]
#
# Runs the command while N busy-loop processes compete for the CPUs, and
# returns its exit status. The busy loops start before the command and end
# with it, whatever happens: on its exit, on a signal to this script, and
# even when this script is killed outright (each loop checks every few
# milliseconds that this script still lives).
set -u
busy=${1:?usage: with_busy_load.sh N command [args...]}
shift
case $busy in '' | *[!0-9]*) echo "with_busy_load.sh: N must be a whole number, not '$busy'" >&2; exit 2 ;; esac

owner=$$
loops=()
stop_loops() {
  if ((${#loops[@]})); then kill "${loops[@]}" 2>/dev/null; wait "${loops[@]}" 2>/dev/null; fi
  loops=()
}
trap stop_loops EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ((i = 0; i < busy; i++)); do
  (
    trap - EXIT INT TERM
    while kill -0 "$owner" 2>/dev/null; do
      for ((j = 0; j < 20000; j++)); do :; done
    done
  ) &
  loops+=($!)
done
((busy > 0)) && echo "with_busy_load.sh: $busy busy-loop process(es) competing" >&2

"$@"
