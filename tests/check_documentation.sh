#!/usr/bin/env bash
# The manual page reads cleanly (through groff and mandoc, each where it is installed: macOS 13
# and later have only mandoc) and names every option of the help text; the bash completion
# offers every option and files after -o. With neither formatter the other checks still run,
# and the test then counts as skipped (status 77), since the page itself was not read.
# Usage: check_documentation.sh PARENTRY MANUAL-PAGE COMPLETION
set -euo pipefail
tool=$1 page=$2 completion=$3
status=0
formatters=0

if command -v groff >/dev/null 2>&1; then
  formatters=$((formatters + 1))
  warnings=$(groff -man -ww -z "$page" 2>&1 || true)
  if [ -n "$warnings" ]; then echo "groff: $warnings"; status=1; fi
fi
if command -v mandoc >/dev/null 2>&1; then
  formatters=$((formatters + 1))
  lint=$(mandoc -T lint "$page" 2>&1 || true)
  if [ -n "$lint" ]; then echo "mandoc: $lint"; status=1; fi
fi

# Every option word of the help text, as the page writes it (roff's \- for each -).
options=$("$tool" --help | awk '{ print $1 }' || true)
[ -n "$options" ] || { echo "no help text"; exit 1; }
for option in $options -h --help; do
  spelled=${option//-/\\-}
  grep -qF -- "$spelled" "$page" || { echo "the manual page does not name $option"; status=1; }
done

# The completion, asked as bash asks it.
offered=$(bash -c '
  complete() { :; }
  compopt() { :; }
  source "$1"
  COMP_WORDS=(parentry ""); COMP_CWORD=1; _parentry; echo "${COMPREPLY[*]}"
  cd "$(mktemp -d)" && touch tree.txt
  COMP_WORDS=(parentry -o tr); COMP_CWORD=2; _parentry; echo "${COMPREPLY[*]}"
' bash "$completion")
for option in $options; do
  case " $(head -1 <<<"$offered") " in *" $option "*) ;; *) echo "the completion misses $option"; status=1 ;; esac
done
[ "$(tail -1 <<<"$offered")" = tree.txt ] || { echo "the completion offers no files after -o"; status=1; }
if [ $status -eq 0 ] && [ $formatters -eq 0 ]; then
  echo "skipped: neither groff nor mandoc is installed, so the manual page was not read"
  exit 77
fi
exit $status
