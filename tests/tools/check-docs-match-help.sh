#!/usr/bin/env bash
# The man page and the bash completion name exactly the commands and options that the tool's own
# --help lists, and the completion completes them; --help, the man page, the completion and the
# configuration doc give one list of endpoint forms, and --help, the man page, that doc and the runtime's
# settings.h one list of settings.
#   check-docs-match-help.sh TOOL MANPAGE COMPLETION CONFIGURATION_DOC SETTINGS_H
set -euo pipefail
tool=$1 manpage=$2 completion=$3 docs=$4 settings_h=$5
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

# Endpoint forms: unix:PATH, tcp:HOST:PORT, ...
forms() { find -oE '(^|[^A-Za-z_])[a-z]+:[A-Z]+(:[A-Z]+)?' | sed 's/^[^a-z]*//' | words; }
help_forms=$("$tool" --help | forms)
[[ $help_forms == *tls:HOST:PORT* ]] || fail "no endpoint forms found in chconfigi --help (format changed?)"
for command in $help_commands; do
  if "$tool" "$command" --help | grep -qE -- '--(endpoint|listen) '; then
    forms_of_command=$("$tool" "$command" --help | forms)
    [[ $forms_of_command == "$help_forms" ]] ||
      fail "endpoint forms of $command --help [$forms_of_command], chconfigi --help [$help_forms]"
  fi
done
man_forms=$(awk '/^\.SH/ {on = ($0 == ".SH ENDPOINTS")} on' "$manpage" | sed -n 's/^\.BI //p' | tr -d ' ' | forms)
[[ $man_forms == "$help_forms" ]] || fail "man page endpoint forms [$man_forms], --help [$help_forms]"
docs_forms=$(find -oE '`[a-z]+:[A-Z]+(:[A-Z]+)?`' "$docs" | tr -d '`' | words)
[[ $docs_forms == "$help_forms" ]] || fail "$docs endpoint forms [$docs_forms], --help [$help_forms]"
prefixes=$(echo "$help_forms" | tr ' ' '\n' | sed -n 's/:.*/:/p' | words)
completed=$(complete_words chconfigi send --endpoint "")
[[ $completed == "$prefixes" ]] || fail "completion of an endpoint [$completed], --help [$prefixes]"

# Settings: IPC2_CALL_TIMEOUT_MS, ...; the README and settings.h write IPC2_ENDPOINT_<COMPONENT>.
settings() { find -oE '(IPC2|DUS)_[A-Z_<>]*[A-Z>]' | sed 's/<COMPONENT>/CHCONFIGI/' | words; }
help_settings=$("$tool" --help | settings)
[[ $help_settings == *IPC2_TLS_PEER_NAME* ]] || fail "no settings found in chconfigi --help (format changed?)"
man_settings=$(awk '/^\.SH/ {on = ($0 == ".SH ENVIRONMENT")} on' "$manpage" | sed -n 's/^\.B \([A-Z0-9_]*\)$/\1/p' |
  settings)
[[ $man_settings == "$help_settings" ]] || fail "man page ENVIRONMENT [$man_settings], --help [$help_settings]"
docs_settings=$(find -E '^\| `(IPC2|DUS)_' "$docs" | cut -d'|' -f2 | settings)
[[ $docs_settings == "$help_settings" ]] || fail "$docs settings table [$docs_settings], --help [$help_settings]"
runtime_settings=$(find -E '^//   IPC2_' "$settings_h" | cut -c6- | cut -d' ' -f1 | settings)
help_runtime=$(echo "$help_settings" | tr ' ' '\n' | find '^IPC2_' | words)
[[ $runtime_settings == "$help_runtime" ]] || fail "settings.h [$runtime_settings], --help [$help_runtime]"

# Spot checks that completion goes on past the options.
[[ $(complete_words chconfigi pro) == "proxy " ]] || fail "completion of 'pro'"
[[ $(complete_words chconfigi send --endpoint u) == "unix: " ]] || fail "completion of an endpoint"
[[ $(complete_words chconfigi proxy --listen t) == "tcp: tls: " ]] || fail "completion of --listen"

if ((failures > 0)); then
  echo "$failures mismatches between chconfigi --help and $manpage, $completion, $docs or $settings_h"
  exit 1
fi
echo "man page, completion and README match chconfigi --help: $(echo "$help_commands" | wc -w) commands," \
  "$(echo "$help_forms" | wc -w) endpoint forms, $(echo "$help_settings" | wc -w) settings"
