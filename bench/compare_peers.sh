#!/usr/bin/env bash
# Runs one workload through several builds of chconfigi_peer, and the Cap'n Proto peer of
# ../shared/bench-peers when it is built, by turns in every round, over a Unix socket, so that the
# machine's drift falls on all of them alike. Prints each round's medians, then per build the median
# over the rounds and the median of its per-round ratio to Cap'n Proto.
#
#   ROUNDS=5 WORKLOAD=bulk bench/compare_peers.sh before=/tmp/old/chconfigi_peer after=build/bench/bin/chconfigi_peer
#   PREDICATES=200000 CALLS=10 CAPNP= bench/compare_peers.sh after=build/bench/bin/chconfigi_peer
#
# ROUNDS (3), WORKLOAD (bulk), CALLS (the workload's default), PREDICATES (the peer's default, bulk
# only), CAPNP (path of peer_capnp; empty for none; default /tmp/bench-peers/capnp/peer_capnp).
set -euo pipefail
rounds=${ROUNDS:-3}
workload=${WORKLOAD:-bulk}
capnp=${CAPNP-/tmp/bench-peers/capnp/peer_capnp}
[ $# -ge 1 ] || { echo "usage: $0 NAME=PEER..." >&2; exit 2; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

names=() peers=()
if [ -n "$capnp" ] && [ -x "$capnp" ]; then names+=(capnp); peers+=("$capnp"); fi
for arg in "$@"; do names+=("${arg%%=*}"); peers+=("${arg#*=}"); done

# One measured client run against a fresh server: prints the client's median in microseconds.
run_one() {
  local peer=$1 name=$2 socket="$dir/s.sock" extra=()
  rm -f "$socket"
  [ -n "${CALLS:-}" ] && extra+=(--calls "$CALLS")
  [ "$name" != capnp ] && [ -n "${PREDICATES:-}" ] && extra+=(--predicates "$PREDICATES")
  coproc server { exec "$peer" server --transport unix --address "$socket"; }
  local ready
  read -r ready <&"${server[0]}"
  [ "$ready" = READY ] || { echo "$name: server did not start" >&2; exit 1; }
  "$peer" client --transport unix --address "$socket" --workload "$workload" "${extra[@]}" |
    grep -o '"median_us":[0-9.]*' | cut -d: -f2
  kill "$server_PID" 2>/dev/null || true
  wait "$server_PID" 2>/dev/null || true
}

declare -A results
for ((r = 1; r <= rounds; r++)); do
  line="round $r:"
  for i in "${!peers[@]}"; do
    median=$(run_one "${peers[$i]}" "${names[$i]}")
    results[$r,$i]=$median
    line+=" ${names[$i]} $median us"
  done
  echo "$line"
done

python3 - "$rounds" "${#peers[@]}" "${names[@]}" <<PY
import statistics, sys
rounds, count = int(sys.argv[1]), int(sys.argv[2])
names = sys.argv[3:]
results = {$(for r in $(seq 1 "$rounds"); do for i in "${!peers[@]}"; do printf '(%d,%d): %s, ' "$r" "$i" "${results[$r,$i]}"; done; done)}
print(f"{'build':<12} {'median_us':>12} {'/ capnp':>8}")
for i, name in enumerate(names):
    medians = [results[(r, i)] for r in range(1, rounds + 1)]
    ratio = "-"
    if names[0] == "capnp" and i > 0:
        ratio = f"{statistics.median(results[(r, i)] / results[(r, 0)] for r in range(1, rounds + 1)):.2f}"
    print(f"{name:<12} {statistics.median(medians):>12,.1f} {ratio:>8}")
PY
