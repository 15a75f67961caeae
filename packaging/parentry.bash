# bash completion for parentry
_parentry() {
  local current=${COMP_WORDS[COMP_CWORD]}
  local previous=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $previous == -o ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$current")
    return
  fi
  if [[ $previous == --pid ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(ps -A -o pid= 2>/dev/null)" -- "$current")
    return
  fi
  mapfile -t COMPREPLY < <(compgen -W "--nocolor --timeline --timestamps --standard --sources
    --nonetwork --json --pid --args --ascii --version --help -h -o" -- "$current")
}
complete -F _parentry parentry
