#!/usr/bin/env bash
# The manual page reads cleanly (through groff and mandoc, each where it is installed: macOS 13
# and later have only mandoc; also in an ASCII locale) and names every option of the help text;
# the completions of bash, zsh and fish, each asked by its own shell where that shell is
# installed, offer every option, files after -o and pids after --pid. With neither formatter
# the other checks still run, and the test then counts as skipped (status 77), since the page
# itself was not read.
# Usage: check_documentation.sh PARENTRY MANUAL-PAGE BASH-COMPLETION ZSH-COMPLETION FISH-COMPLETION
# Written for bash 3.2 and the userland of macOS 10.13 (no realpath, BSD sed) as well.
set -euo pipefail
# `path` made absolute, for use from another directory.
absolute() { (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd -P)" "$(basename "$1")"); }
tool=$1 page=$2 bash_completion=$3 zsh_completion=$4 fish_completion=$(absolute "$5")
status=0
formatters=0
fail() { echo "$*"; status=1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/tree.txt"

if command -v groff >/dev/null 2>&1; then
  formatters=$((formatters + 1))
  warnings=$(groff -man -ww -z "$page" 2>&1 || true)
  [ -z "$warnings" ] || fail "groff: $warnings"
fi
if command -v mandoc >/dev/null 2>&1; then
  formatters=$((formatters + 1))
  lint=$(mandoc -T lint "$page" 2>&1 || true)
  [ -z "$lint" ] || fail "mandoc: $lint"
fi

# In the C locale every formatter gets ASCII only: nothing may come out as "?" or "<?>".
# (Bold and underlining are overstruck with backspaces; they are taken out first.)
LC_ALL=C grep -q '[^[:print:][:space:]]' "$page" && fail "the manual page holds bytes that are not ASCII"
plain() { LC_ALL=C sed $'s/.\b//g'; }
renderings=()
if command -v groff >/dev/null 2>&1; then
  renderings+=("groff" "$(LC_ALL=C groff -man -Tascii "$page" 2>&1 | plain)")
fi
if command -v mandoc >/dev/null 2>&1; then
  renderings+=("mandoc" "$(LC_ALL=C mandoc -Tascii "$page" 2>&1 | plain)")
fi
for ((i = 0; i < ${#renderings[@]}; i += 2)); do
  text=${renderings[i + 1]}
  LC_ALL=C grep -q '[^[:print:][:space:]]' <<<"$text" && fail "${renderings[i]} prints bytes that are not ASCII"
  grep -qF '<?>' <<<"$text" && fail "${renderings[i]} cannot print some characters of the page"
  grep -qF '|-/Library/LaunchDaemons/com.example.agent.plist' <<<"$text" ||
    fail "${renderings[i]} does not show the example tree"
done

# Every option word of the help text, as the page writes it (roff's \- for each -).
options=$("$tool" --help | awk '{ print $1 }' || true)
[ -n "$options" ] || { echo "no help text"; exit 1; }
for option in $options -h --help; do
  spelled=$(printf '%s' "$option" | sed 's/-/\\-/g')
  grep -qF -- "$spelled" "$page" || fail "the manual page does not name $option"
done

# Whether `offered` (one word per line, or words and descriptions) holds every option.
offers_every_option() {
  local shell=$1 offered=$2 option
  for option in $options -h --help; do
    grep -qE -- "(^|[[:space:]])$option([[:space:]]|$)" <<<"$offered" ||
      fail "the $shell completion misses $option"
  done
}

# bash, asked as bash asks it.
offered=$(bash -c '
  complete() { :; }
  compopt() { :; }
  source "$1"
  COMP_WORDS=(parentry ""); COMP_CWORD=1; _parentry; echo "${COMPREPLY[*]}"
  cd "$2"
  COMP_WORDS=(parentry -o tr); COMP_CWORD=2; _parentry; echo "${COMPREPLY[*]}"
  COMP_WORDS=(parentry --pid ""); COMP_CWORD=2; _parentry; echo "${COMPREPLY[*]}"
  COMP_WORDS=(parentry --user ro); COMP_CWORD=2; _parentry; echo "${COMPREPLY[*]}"
' bash "$bash_completion" "$scratch")
offers_every_option bash "$(head -1 <<<"$offered")"
[ "$(sed -n 2p <<<"$offered")" = tree.txt ] || fail "the bash completion offers no files after -o"
grep -qw 1 <<<"$(sed -n 3p <<<"$offered")" || fail "the bash completion offers no pids after --pid"
grep -qw root <<<"$(sed -n 4p <<<"$offered")" || fail "the bash completion offers no users after --user"

# zsh: an interactive shell on a pseudo-terminal, completing as a user would with two tabs.
if command -v zsh >/dev/null 2>&1; then
  mkdir "$scratch/functions"
  cp "$zsh_completion" "$scratch/functions/_parentry"
  zsh_complete() {
    SCRATCH=$scratch LINE=$1 zsh -f -c '
      zmodload zsh/zpty
      zpty -b shell "zsh -f -i"
      zpty -w shell "PS1=; cd $SCRATCH; fpath=($SCRATCH/functions \$fpath)"
      zpty -w shell "autoload -Uz compinit; compinit -u -D; LISTMAX=1000; setopt nobeep"
      zpty -w -n shell "$LINE"$'"'"'\t\t'"'"'
      out=
      for i in {1..50}; do
        sleep 0.1
        while zpty -r -t shell chunk; do out+=$chunk; done
        [[ $out == *"-- print the Parentry version number"* || $out == *tree.txt* ||
           $out == *"--user root"* ]] && break
      done
      zpty -d shell
      print -r -- "$out"' | tr -d '\r' | sed $'s/\033\\[[0-9;?]*[a-zA-Z]//g'
  }
  offers_every_option zsh "$(zsh_complete 'parentry -')"
  grep -qF 'parentry -o tree.txt' <<<"$(zsh_complete 'parentry -o tr')" ||
    fail "the zsh completion offers no files after -o"
  grep -qF 'parentry --user root' <<<"$(zsh_complete 'parentry --user roo')" ||
    fail "the zsh completion offers no users after --user"
else
  echo "zsh is not installed: its completion is not checked"
fi

# fish: its own completion engine, asked for a command line.
if command -v fish >/dev/null 2>&1; then
  fish_complete() {
    (cd "$scratch" && fish --no-config -c "source $fish_completion; complete -C '$1'")
  }
  offers_every_option fish "$(fish_complete 'parentry -')"
  [ "$(fish_complete 'parentry -o tr')" = tree.txt ] || fail "the fish completion offers no files after -o"
  grep -q '^1[[:space:]]' <<<"$(fish_complete 'parentry --pid ')" ||
    fail "the fish completion offers no pids after --pid"
  grep -q '^root' <<<"$(fish_complete 'parentry --user roo')" ||
    fail "the fish completion offers no users after --user"
else
  echo "fish is not installed: its completion is not checked"
fi
if [ $status -eq 0 ] && [ $formatters -eq 0 ]; then
  echo "skipped: neither groff nor mandoc is installed, so the manual page was not read"
  exit 77
fi
exit $status
