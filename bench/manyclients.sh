#!/usr/bin/env bash
# Starts a server under a soft descriptor limit of 1,024 (a shell's default; NOFILE sets another), runs
# chconfigi_manyclients against it, and stops it. The server is the installed tool's `serve` by
# default, or the benchmark peer's server with SERVER=peer.
#
#   bench/manyclients.sh BINDIR [chconfigi_manyclients options]
#   SERVER=peer CLIENT=build/bench/bin/chconfigi_manyclients bench/manyclients.sh /tmp/old/bin --idle 5000
#
# BINDIR holds chconfigi (or chconfigi_peer); CLIENT (default BINDIR/chconfigi_manyclients) is the
# client program, so that builds of the server can be compared with one client. TRANSPORT=tls
# serves on tls:127.0.0.1 (a free port) instead of a Unix socket, with certificates made for the run
# by openssl (server and clients each their own, one CA), as bench/tls_vs_tcp.sh makes them.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BINDIR [options]" >&2; exit 2; }
bindir=$1
shift
client=${CLIENT:-$bindir/chconfigi_manyclients}
dir=$(mktemp -d)
socket=$dir/s.sock
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
transport=${TRANSPORT:-unix}
case $transport in
  unix)
    address=$socket
    listening() { [ -S "$socket" ]; }
    serverenv=()
    ;;
  tls)
    "$(dirname "$0")/makecerts.sh" "$dir"
    export IPC2_TLS_CA=$dir/ca.pem
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    address=127.0.0.1:$port
    listening() { [ -n "$(ss -Hltn "sport = :$port")" ]; }
    serverenv=(IPC2_TLS_CERT="$dir/server.pem" IPC2_TLS_KEY="$dir/server.key")
    ;;
  *) echo "$0: TRANSPORT is unix or tls" >&2; exit 2 ;;
esac
endpoint=$transport:$address
if [ "${SERVER:-serve}" = peer ]; then
  # The peer serves until its standard input ends: a fifo this script holds open.
  mkfifo "$dir/in"
  exec 7<>"$dir/in"
  (ulimit -Sn "${NOFILE:-1024}" &&
    exec env "${serverenv[@]}" "$bindir/chconfigi_peer" server --transport "$transport" --address "$address") \
    <"$dir/in" >"$dir/out" 2>"$dir/err" &
else
  (ulimit -Sn "${NOFILE:-1024}" && exec env "${serverenv[@]}" "$bindir/chconfigi" serve --endpoint "$endpoint") \
    </dev/null >/dev/null 2>"$dir/err" &
fi
pid=$!
for _ in $(seq 100); do listening && break; sleep 0.1; done
listening || { cat "$dir/err" >&2; echo "$0: the server did not start" >&2; exit 1; }
if [ "$transport" = tls ]; then
  export IPC2_TLS_CERT=$dir/client.pem IPC2_TLS_KEY=$dir/client.key
fi
echo "server pid $pid, soft descriptor limit $(awk '/Max open files/ {print $4}' /proc/$pid/limits); $(uptime)" >&2
status=0
"$client" --endpoint "$endpoint" --server-pid "$pid" "$@" || status=$?
grep -c . "$dir/err" >/dev/null && { echo "server's standard error (last lines):" >&2; tail -n 5 "$dir/err" >&2; }
exit $status
