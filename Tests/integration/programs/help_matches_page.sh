#!/usr/bin/env bash
# A program's --version, its --help and its man page kept in step:
#   help_matches_page.sh <program> <version> <page.scd> [<bash completion>]
# - `--version` prints "<name> <version>" and exits 0;
# - every item of `--help` (an indented "  ITEM  text" line) is a term of the
#   page (an unindented line, scdoc markup removed), and every term of the
#   page's OPTIONS and COMMANDS sections is an item of `--help`;
# - the completion, if given, offers each item's command (each of "a, b")
#   first, and an option "[--x]" of the item after its command.
set -euo pipefail
program=$1 version=$2 page=$3 completion=${4:-}
name=$(basename "$program")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

out=$("$program" --version) || fail "$name --version exited with status $?"
[ "$out" = "$name $version" ] || fail "$name --version printed '$out', not '$name $version'"

help=$("$program" --help) || fail "$name --help exited with status $?"
mapfile -t items < <(printf '%s\n' "$help" | sed -nE 's/^  ([^ ].*[^ ])(  +.*)?$/\1/p' |
  sed -E 's/^(.*[^ ]) {2,}.*$/\1/')
((${#items[@]} > 0)) || fail "$name --help lists no item"

# The page's lines without scdoc's bold and underline marks (escaped ones stay).
plain=$(sed -E 's/\\\*/\x01/g; s/\\_/\x02/g; s/[*_]//g; s/\x01/*/g; s/\x02/_/g' "$page")
terms=$(printf '%s\n' "$plain" | grep -E '^[^[:space:]#]' || true)
listed=$(printf '%s\n' "$plain" | awk '/^# /{ inList = ($0 == "# OPTIONS" || $0 == "# COMMANDS"); next }
                                       inList && /^[^[:space:]]/ { print }')

for item in "${items[@]}"; do
  grep -qxF -- "$item" <<<"$terms" || fail "'$item' of $name --help is not a term of $(basename "$page")"
done
# grep -q reads from a string, never from a pipe: it may stop reading at its
# first match, and a writer then killed by SIGPIPE fails the pipeline.
itemLines=$(printf '%s\n' "${items[@]}")
while IFS= read -r term; do
  [ -n "$term" ] || continue
  grep -qxF -- "$term" <<<"$itemLines" ||
    fail "'$term' of $(basename "$page") is not an item of $name --help"
done <<<"$listed"

offers() {  # offers <word> <words before it...>: the completion offers <word> there
  local word=$1
  shift
  COMP_WORDS=("$@" "")
  COMP_CWORD=$#
  COMPREPLY=()
  "$function"
  grep -qxF -- "$word" <<<"$(printf '%s\n' "${COMPREPLY[@]}")"
}
if [ -n "$completion" ]; then
  # shellcheck source=/dev/null
  source "$completion"
  function=$(complete -p "$name" | sed -nE 's/.*-F ([^ ]+) .*/\1/p')
  [ -n "$function" ] || fail "$completion registers no function for $name"
  for item in "${items[@]}"; do
    IFS=, read -ra alternatives <<<"$item"
    for alternative in "${alternatives[@]}"; do
      read -ra words <<<"$alternative"
      command=${words[0]}
      offers "$command" "$name" || fail "the completion does not offer '$command' after $name"
      for word in "${words[@]:1}"; do
        [[ $word =~ ^\[(--[a-z-]+)\]$ ]] || continue
        offers "${BASH_REMATCH[1]}" "$name" "$command" ||
          fail "the completion does not offer '${BASH_REMATCH[1]}' after $name $command"
      done
    done
  done
fi

((failures == 0)) || exit 1
echo "$name: --version, --help and $(basename "$page") agree"
