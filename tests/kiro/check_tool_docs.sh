#!/usr/bin/env bash
# check_tool_docs.sh TOOL MANPAGE COMPLETION [EMULATOR]
# The kiro tool's manual page renders without a warning, and it and the bash completion
# script cover every command and option that the tool's own help names.
set -euo pipefail
tool=$1 page=$2 completion=$3 emulator=${4:-}
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot render $page"
[ -z "$warnings" ] || fail "man warns about $page:"$'\n'"$warnings"
rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)

# What the completion offers for the last of the words given, sorted, on one line.
offered() {
  # shellcheck disable=SC2016
  bash --norc --noprofile -c 'source "$1" || exit 1; shift; COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1)); COMPREPLY=(); _kiro; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$completion" "$@" | sed '/^$/d' | sort | tr '\n' ' '
}
sorted() { printf '%s\n' "$@" | sort | tr '\n' ' '; }

# shellcheck disable=SC2086
commands=$($emulator "$tool" --help | sed -n 's/^  kiro \([a-z]*\) .*/\1/p')
[ -n "$commands" ] || fail "kiro --help names no command"
# shellcheck disable=SC2086
[ "$(offered kiro '')" = "$(sorted $commands --help --version)" ] ||
  fail "completion of 'kiro ': '$(offered kiro '')'"
[ "$(offered kiro li)" = "$(sorted list listen)" ] || fail "completion of 'kiro li': '$(offered kiro li)'"

for command in $commands; do
  # shellcheck disable=SC2086
  usage=$($emulator "$tool" "$command" --help | sed -n '1s/^usage: //p')
  [ -n "$usage" ] || fail "kiro $command --help prints no usage line"
  # shellcheck disable=SC2207
  options=($(grep -o -- '--[a-z]*' <<<"$usage" || true))
  [ "$(offered kiro "$command" --)" = "$(sorted "${options[@]}" --help)" ] ||
    fail "completion of 'kiro $command --': '$(offered kiro "$command" --)', usage: $usage"
  # After an operand only operands follow.
  [ -z "$(offered kiro "$command" 7002 --)" ] || fail "completion offers options after an operand of $command"
  # The page shows the usage line (in the synopsis and as the command's heading) and
  # describes every option.
  [ "$(grep -cF -- "$usage" <<<"$rendered")" -ge 2 ] || fail "the page lacks '$usage' twice"
  for option in "${options[@]}"; do
    grep -qE -- "^ +$option( |$)" <<<"$rendered" || fail "the page does not describe $option of $command"
  done
done
[ "$(offered kiro log --level '')" = "$(sorted 0 1 2)" ] || fail "completion of --level"
[ -z "$(offered kiro send --wait '')" ] || fail "completion offers words for the value of --wait"

exit $failed
