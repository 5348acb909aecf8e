#!/usr/bin/env bash
# check_size.sh STRIP READELF LIBRARY BUDGET_KIB ALLOWED WORKDIR: the library, stripped as it
# ships, is at most BUDGET_KIB KiB, and every library it needs (readelf -d NEEDED) matches
# one of the space-separated patterns in ALLOWED (shell globs).
set -euo pipefail
strip=$1 readelf=$2 lib=$3 budget_kib=$4 allowed=$5 workdir=$6
name=$(basename "$lib")
mkdir -p "$workdir"
"$strip" --strip-all -o "$workdir/$name" "$lib"
size=$(stat -c %s "$workdir/$name")
status=0
if [ "$size" -gt $((budget_kib * 1024)) ]; then
  echo "$name: $size bytes stripped, over its budget of $budget_kib KiB ($((budget_kib * 1024)) bytes)"
  status=1
fi
needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for dep in $needed; do
  ok=0
  for pattern in $allowed; do
    # shellcheck disable=SC2053 # the patterns are globs
    [[ $dep == $pattern ]] && ok=1
  done
  if [ $ok -eq 0 ]; then
    echo "$name: needs $dep, which is not allowed (allowed: $allowed)"
    status=1
  fi
done
echo "$name: $size bytes stripped ($(( (size + 1023) / 1024 )) of $budget_kib KiB), needs: ${needed//$'\n'/ }"
exit $status
