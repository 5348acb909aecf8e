#!/usr/bin/env bash
# check_symbols.sh NM LIBRARY BITS EXPECTED...: the dynamic symbols the library defines are
# exactly the names listed in the EXPECTED files together (one a line, # comments allowed)
# for a BITS-bit target: a name followed by a word "32-bit" or "64-bit" counts only on such
# targets. The ODR markers that ASan adds for global objects are not part of the interface.
set -euo pipefail
nm=$1 lib=$2 bits=$3
shift 3
actual=$("$nm" -D --defined-only "$lib" | awk '{print $NF}' | { grep -v -x -E '_init|_fini|__odr_asan[.].*' || true; } | sort -u)
wanted=$(awk -v target="$bits-bit" '!/^[[:space:]]*(#|$)/ && (NF == 1 || $2 == target) {print $1}' \
         "$@" | sort -u)
if [ "$actual" != "$wanted" ]; then
  echo "exported symbols of $(basename "$lib") differ from $(for f in "$@"; do basename "$f"; done | paste -sd+):"
  diff <(echo "$wanted") <(echo "$actual") | sed -e 's/^</missing:/' -e 's/^>/extra:  /' | grep -E '^(missing|extra)'
  exit 1
fi
echo "$(basename "$lib"): $(echo "$actual" | { grep -c . || true; }) exported symbols as listed"
