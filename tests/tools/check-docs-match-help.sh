#!/usr/bin/env bash
# The man page and the bash completion name exactly the commands and options that the tool's own
# --help lists, and the completion completes them.
#   check-docs-match-help.sh TOOL MANPAGE COMPLETION
set -euo pipefail
tool=$1 manpage=$2 completion=$3
failures=0
fail() {
  echo "MISMATCH: $*"
  failures=$((failures + 1))
}
words() { tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' '; }
# grep that finds nothing is an empty list here, not a failure.
find() { grep "$@" || true; }

# The first column of a help section ("Options:", "Subcommands:").
section() { awk -v heading="$1" '$0 == heading {on = 1; next} on && /^$/ {on = 0} on && /^  [^ ]/ {print $1}'; }
help_commands=$("$tool" --help | section "Subcommands:" | words)
help_options() { "$tool" "$@" --help | section "Options:" | find -oE -- '--[a-z][a-z-]*' | words; }

# The man page: a .SS section per command, the options in it written \-\-name.
man_commands=$(sed -n 's/^\.SS \([a-z]*\)$/\1/p' "$manpage" | words)
man_options() {
  awk -v command="$1" '/^\.S[SH]/ {on = ($0 == ".SS " command)} on' "$manpage" | find -oE -- '\\-\\-[a-z][a-z-]*' |
    tr -d '\\' | words
}
man_global=$(awk '/^\.SH/ {on = ($0 == ".SH OPTIONS")} on' "$manpage" | find -oE -- '\\-\\-[a-z][a-z-]*' | tr -d '\\' |
  words)

# The completion, asked as bash asks it.
# shellcheck source=/dev/null
source "$completion"
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _chconfigi
  printf '%s ' "${COMPREPLY[@]}" | words
}

[[ $help_commands == *proxy* ]] || fail "no commands found in chconfigi --help (format changed?)"
[[ $man_commands == "$help_commands" ]] || fail "man page commands [$man_commands], --help [$help_commands]"
top=$(help_options)
[[ $man_global == "$top" ]] || fail "man page global options [$man_global], --help [$top]"
completed=$(complete_words chconfigi "")
expected=$(echo "$help_commands $top" | words)
[[ $completed == "$expected" ]] || fail "completion of the command [$completed], --help [$expected]"

for command in $help_commands; do
  options=$(help_options "$command")
  documented=$(man_options "$command")
  without_help=$(echo "$options" | tr ' ' '\n' | find -vx -- --help | words)
  [[ $documented == "$without_help" ]] || fail "man page options of $command [$documented], --help [$without_help]"
  completed=$(complete_words chconfigi "$command" --)
  [[ $completed == "$options" ]] || fail "completion of $command options [$completed], --help [$options]"
done

# Spot checks that completion goes on past the options.
[[ $(complete_words chconfigi pro) == "proxy " ]] || fail "completion of 'pro'"
[[ $(complete_words chconfigi send --endpoint u) == "unix: " ]] || fail "completion of an endpoint"

if ((failures > 0)); then
  echo "$failures mismatches between chconfigi --help and $manpage or $completion"
  exit 1
fi
echo "man page and completion match chconfigi --help: $(echo "$help_commands" | wc -w) commands"
