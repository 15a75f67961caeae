# bash completion for parentry. Written for bash 3.2 as well (macOS's /bin/bash): no mapfile.

# COMPREPLY set to the lines of standard input, one word each (file names may hold spaces).
_parentry_reply() {
  local word
  COMPREPLY=()
  while IFS= read -r word; do COMPREPLY+=("$word"); done
}

_parentry() {
  local current=${COMP_WORDS[COMP_CWORD]}
  local previous=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $previous == -o ]]; then
    compopt -o filenames 2>/dev/null
    _parentry_reply < <(compgen -f -- "$current")
    return
  fi
  if [[ $previous == --pid ]]; then
    _parentry_reply < <(compgen -W "$(ps -A -o pid= 2>/dev/null)" -- "$current")
    return
  fi
  _parentry_reply < <(compgen -W "--nocolor --timeline --timestamps --standard --sources
    --nonetwork --json --pid --args --ascii --version --help -h -o" -- "$current")
}
complete -F _parentry parentry
