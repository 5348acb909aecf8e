#!/usr/bin/env bash
# check_bus_example.sh PROGRAM: the bus example as an application developer runs it, next to
# the log collector (kiro, from PATH) in the private network namespace install_test.sh runs
# it in: both roles in one run (the service forked), then each role as a process of its own.
# The client gets its answer, each role prints what it should and nothing on standard error,
# and kiro logd gets the service's record of each run and nothing else.
set -euo pipefail
example=$1

dir=$(mktemp -d)
logd=
cleanup() {
  [ -n "$logd" ] && kill "$logd" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$dir"/*; do
    echo "--- $(basename "$f")"
    cat "$f"
  done
  exit 1
}

kiro logd >"$dir/logd.out" 2>"$dir/logd.err" &
logd=$!
for _ in $(seq 200); do
  grep -q 'collecting log records' "$dir/logd.err" && break
  sleep 0.01
done
grep -q 'collecting log records' "$dir/logd.err" || fail "kiro logd did not start"

"$example" >"$dir/both.out" 2>"$dir/both.err" || fail "the example exited with $?"
"$example" service >"$dir/service.out" 2>"$dir/service.err" &
service=$!
"$example" client >"$dir/client.out" 2>"$dir/client.err" || fail "the client exited with $?"
wait "$service" || fail "the service exited with $?"
kill -TERM "$logd"
wait "$logd" || fail "kiro logd exited with $?"
logd=

request='service 7201: snapshot of channel 2 (quality 90) for endpoint 7200'
up='client 7200: service 7201 is up'
answer='client 7200: snapshot of channel 2 done: 123456 bytes in /tmp/snapshot-2.jpg'
[ "$(grep -cvxF -e "$up" -e "$request" -e "$answer" "$dir/both.out")" = 0 ] ||
  fail "unexpected lines from both roles"
for line in "$up" "$request" "$answer"; do
  grep -qxF "$line" "$dir/both.out" || fail "both roles did not print '$line'"
done
[ "$(cat "$dir/service.out")" = "$request" ] || fail "the service printed something else"
[ "$(cat "$dir/client.out")" = "$up"$'\n'"$answer" ] || fail "the client printed something else"
for f in both.err service.err client.err; do
  [ ! -s "$dir/$f" ] || fail "$f is not empty"
done
record='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} L0 on_request\(\):[0-9]+ \[bus_example\] snapshot of channel 2 for endpoint 7200$'
[ "$(grep -cE "$record" "$dir/logd.out")" = 2 ] || fail "kiro logd did not get both records"
[ "$(wc -l <"$dir/logd.out")" = 2 ] || fail "kiro logd got other records"
cat "$dir/both.out" "$dir/logd.out"
echo "ok"
