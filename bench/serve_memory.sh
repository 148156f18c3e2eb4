#!/usr/bin/env bash
# The resident memory of `chconfigi serve --out /dev/null` before and after many calls in closed
# sessions: a recorder that kept written sessions grows with every call, one that keeps nothing
# stays flat. Reads VmRSS and VmHWM (the peak) of the server from /proc (Linux).
#   bench/serve_memory.sh TOOL [SESSIONS] [ROUNDS]
# Each round sends a file of SESSIONS sessions of 4 calls and close (5 calls each) over one
# connection; the default, 80,000 sessions once, is 400,000 calls. SENDER=TOOL2 sends with another
# build of the tool (one whose send reads files of several sessions, for a server of an older build).
set -euo pipefail
tool=${1:?usage: bench/serve_memory.sh TOOL [SESSIONS] [ROUNDS]}
sessions=${2:-80000}
rounds=${3:-1}
sender=${SENDER:-$tool}
dir=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
endpoint="unix:$dir/s.sock"

awk -v n="$sessions" 'BEGIN {
  for (i = 0; i < n; i++)
    printf "{\"operations\":[{\"op\":\"addNumericDomain\",\"name\":\"speed\",\"range\":[0,%d]},"   \
           "{\"op\":\"addSymbolicDomain\",\"name\":\"colour\",\"symbols\":[\"red\",\"green\"]},"   \
           "{\"op\":\"addFlaggedSymbolicDomain\",\"name\":\"gear\",\"symbols\":[\"P\",\"D\"],\"flag\":true}," \
           "{\"op\":\"addContradiction\",\"predicates\":[{\"kind\":\"plain\",\"name\":\"p\"}],"   \
           "\"type\":\"CONTRADICTIONTYPE_VIOLATION\",\"firstText\":\"a\",\"secondText\":\"b\"}]}\n", i
}' >"$dir/sessions.json"
printf '{"operations": []}\n' >"$dir/one.json"

"$tool" serve --endpoint "$endpoint" --out /dev/null 2>"$dir/serve.err" &
server=$!
for _ in $(seq 100); do grep -q 'serving on' "$dir/serve.err" 2>/dev/null && break; sleep 0.05; done
memory() { awk '/^VmRSS|^VmHWM/ {printf "%s %.1f MB  ", $1, $2 / 1024}' "/proc/$server/status"; }

"$sender" send "$dir/one.json" --endpoint "$endpoint" >/dev/null
printf '%-22s %s\n' "after 1 call:" "$(memory)"
for round in $(seq "$rounds"); do
  start=$(date +%s%N)
  "$sender" send "$dir/sessions.json" --endpoint "$endpoint" >/dev/null
  milliseconds=$((($(date +%s%N) - start) / 1000000))
  printf '%-22s %s(%d ms)\n' "after $((round * sessions * 5 + 1)) calls:" "$(memory)" "$milliseconds"
done
