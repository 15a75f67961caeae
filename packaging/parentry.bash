# bash completion for parentry. Made from the tool's table of options (src/app/option_table.cc)
# by parentry_completions: do not edit.
# Written for bash 3.2 as well (macOS's /bin/bash): no mapfile.

# COMPREPLY set to the lines of standard input, one word each (file names may hold spaces).
_parentry_reply() {
  local word
  COMPREPLY=()
  while IFS= read -r word; do COMPREPLY+=("$word"); done
}

_parentry() {
  local current=${COMP_WORDS[COMP_CWORD]}
  local previous=${COMP_WORDS[COMP_CWORD - 1]}
  case $previous in
  -o)
    compopt -o filenames 2>/dev/null
    _parentry_reply < <(compgen -f -- "$current")
    return
    ;;
  --pid)
    _parentry_reply < <(compgen -W "$(ps -A -o pid= 2>/dev/null)" -- "$current")
    return
    ;;
  --match)
    COMPREPLY=()
    return
    ;;
  --user)
    _parentry_reply < <(compgen -u -- "$current")
    return
    ;;
  --port)
    COMPREPLY=()
    return
    ;;
  esac
  _parentry_reply < <(compgen -W "--nocolor --timeline --timestamps --standard --sources
    --nonetwork --version -o --json --pid --args --ascii --match --user --port --fold
    --json-lines --help -h" -- "$current")
}
complete -F _parentry parentry
