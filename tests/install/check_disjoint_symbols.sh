#!/usr/bin/env bash
# check_disjoint_symbols.sh LIST...: no name is in more than one of the export lists. The
# libraries are linked into one process, where a name exported twice is bound to whichever
# library the dynamic linker meets first.
set -euo pipefail
names() { awk '!/^[[:space:]]*(#|$)/ {print $1}' "$1" | sort -u; }
status=0
for ((i = 1; i <= $#; i++)); do
  for ((j = i + 1; j <= $#; j++)); do
    shared=$(comm -12 <(names "${!i}") <(names "${!j}"))
    if [ -n "$shared" ]; then
      echo "$(basename "${!i}") and $(basename "${!j}") both export:"
      echo "$shared" | sed 's/^/  /'
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "no name is exported by two libraries"
exit $status
