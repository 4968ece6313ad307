#!/bin/bash
# The bash completions of qx14ctl and qx14flash, driven the way bash drives them: COMP_WORDS and
# COMP_CWORD set, the function called, COMPREPLY compared (sorted) with the expected words.
#   completion_test.sh SOURCE
set -u

SRC=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# shellcheck source=/dev/null
. "$SRC/packaging/bash-completion/qx14ctl" || exit 1
# shellcheck source=/dev/null
. "$SRC/packaging/bash-completion/qx14flash" || exit 1

failures=0

# Completes the command line given as words, the cursor at the end of the last one (an empty
# last word: the cursor after a blank). Prints the replies one per line, sorted.
complete_line() {
  local function
  function=$(complete -p "$1" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
}

# expect "WORD WORD ..." COMMAND-LINE-WORDS...
expect() {
  local want=$1
  shift
  local got
  got=$(complete_line "$@" | tr '\n' ' ' | sed 's/ $//')
  # $want is a list of words: split on purpose.
  # shellcheck disable=SC2086
  want=$(printf '%s\n' $want | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$want" ]; then
    echo "FAIL: [$*] completed to [$got], expected [$want]" >&2
    failures=$((failures + 1))
  fi
}

commands='list info backup update checksum option'
common='--device --sim -h --help --version -q --quiet -v --verbose'

#      expected                                 command line (last word: the one completed)
expect "$commands"                              qx14ctl ''
expect 'checksum'                               qx14ctl ch
expect 'option'                                 qx14ctl o
expect "$common --all"                          qx14ctl -
expect '--verbose --version'                    qx14ctl --ver
expect "$commands"                              qx14ctl --sim -q ''
expect "$commands"                              qx14ctl --device /dev/hidraw3 ''
expect "$common --json --all"                   qx14ctl info -
expect '--json'                                 qx14ctl info --j
expect "$common --output --all"                 qx14ctl backup -
expect "$common --yes --allow-low-battery --all" qx14ctl update -
expect '--allow-low-battery --all'              qx14ctl --sim update --yes --a
expect "$common --all"                          qx14ctl checksum -
expect "$common"                                qx14ctl list -
expect ''                                       qx14ctl list ''
expect ''                                       qx14ctl info ''
expect 'capacitance-u menu-swap C2 C3'          qx14ctl option ''
expect 'menu-swap'                              qx14ctl option m
expect 'C2 C3'                                  qx14ctl --sim option C
expect 'on off'                                 qx14ctl option capacitance-u ''
expect 'off'                                    qx14ctl option C3 of
expect 'on off'                                 qx14ctl --device /dev/hidraw0 option menu-swap ''
expect ''                                       qx14ctl option menu-swap on ''
expect ''                                       qx14flash ''
expect ''                                       qx14flash -

# --all: only the commands that take it; with it --json for each of them.
expect 'info backup update checksum'            qx14ctl --all ''
expect 'checksum'                               qx14ctl --sim --all c
expect "$common --output --all --json"          qx14ctl --all backup -
expect "$common --yes --allow-low-battery --all --json" qx14ctl update --all -
expect "$common --all --json"                   qx14ctl checksum --all -
expect "$common --json --all"                   qx14ctl --all info -

# The argument of --output is a file or folder name, of --device a hidraw node.
mkdir -p "$WORK/files/saved" && : >"$WORK/files/settings.hex"
cd "$WORK/files" || exit 1
expect 'saved settings.hex'                     qx14ctl backup --output ''
expect 'saved'                                  qx14ctl backup --output sa
expect "$commands"                              qx14ctl --output saved ''
cd / || exit 1
nodes=$(compgen -G '/dev/hidraw*' | tr '\n' ' ')
expect "$nodes"                                 qx14ctl --device ''
expect "$nodes"                                 qx14ctl info --device ''
expect ''                                       qx14ctl --device /nothing/here

# Every word the completion offers is described in the manual page, in bold.
page="$SRC/packaging/man/qx14ctl.1.scd"
for word in $(complete_line qx14ctl '') $(complete_line qx14ctl -) $(complete_line qx14ctl info -) \
            $(complete_line qx14ctl backup -) $(complete_line qx14ctl update --all -) \
            $(complete_line qx14ctl option '') $(complete_line qx14ctl option C2 ''); do
  grep -Fq "*$word*" "$page" || {
    echo "FAIL: the completion offers $word, which $page does not describe" >&2
    failures=$((failures + 1))
  }
done

if [ "$failures" != 0 ]; then
  echo "completion: $failures case(s) failed" >&2
  exit 1
fi
echo "completion: ok"
