# bash completion for parentry
_parentry() {
  local current=${COMP_WORDS[COMP_CWORD]}
  local previous=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $previous == -o ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$current")
    return
  fi
  mapfile -t COMPREPLY < <(compgen -W "--nocolor --timeline --timestamps --standard --sources
    --nonetwork --json --version --help -h -o" -- "$current")
}
complete -F _parentry parentry
