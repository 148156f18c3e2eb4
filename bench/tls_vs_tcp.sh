#!/usr/bin/env bash
# The empty and bulk workloads of chconfigi_peer over tls: next to tcp: on 127.0.0.1, in one run:
# certificates made for the run with openssl, one tcp and one tls server, and the client runs of
# both transports alternating (tcp, tls, tls, tcp, ...) for REPEAT rounds. Prints the median over
# the rounds of each workload's median per call and the ratio tls / tcp.
#
#   bench/tls_vs_tcp.sh [PEER]      PEER defaults to build/bench/bin/chconfigi_peer; REPEAT=3
set -euo pipefail
peer=$(realpath "${1:-build/bench/bin/chconfigi_peer}")
repeat=${REPEAT:-3}
dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
"$(dirname "$0")/makecerts.sh" "$dir"
cd "$dir"
export IPC2_TLS_CA=$dir/ca.pem
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
declare -A address
for t in tcp tls; do
  address[$t]=127.0.0.1:$(free_port)
  mkfifo ready-$t input-$t
  # The server stops at the end of its standard input: this shell holds the input open.
  exec {keep}<>input-$t
  IPC2_TLS_CERT=$dir/server.pem IPC2_TLS_KEY=$dir/server.key \
    "$peer" server --transport $t --address "${address[$t]}" >ready-$t 2>server-$t.err <input-$t &
  pids+=($!)
  read -r line <ready-$t || true
  [[ $line == READY ]] || { echo "the $t server did not start: $(cat server-$t.err)" >&2; exit 1; }
done
export IPC2_TLS_CERT=$dir/client.pem IPC2_TLS_KEY=$dir/client.key
for ((round = 0; round < repeat; round++)); do
  for w in empty bulk; do
    order="tcp tls"
    ((round % 2)) && order="tls tcp"
    for t in $order; do
      printf '%s\t%s\t' $w $t >>results
      "$peer" client --transport $t --address "${address[$t]}" --workload $w >>results
    done
  done
done
python3 - results "$repeat" <<'PY'
import json, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    w, t, js = line.rstrip("\n").split("\t", 2)
    runs.setdefault((w, t), []).append(json.loads(js)["median_us"])
print(f"chconfigi_peer over tcp: and tls: on 127.0.0.1, {sys.argv[2]} rounds; medians over the rounds")
print(f"{'workload':10} {'tcp median us':>14} {'tls median us':>14} {'tls / tcp':>10}")
for w in ("empty", "bulk"):
    tcp, tls = statistics.median(runs[(w, "tcp")]), statistics.median(runs[(w, "tls")])
    print(f"{w:10} {tcp:14.2f} {tls:14.2f} {tls / tcp:10.2f}")
PY
