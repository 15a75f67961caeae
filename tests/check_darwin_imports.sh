#!/usr/bin/env bash
# The macOS backend imports none of the private names it uses: each is looked up at run time,
# since a name that dyld cannot bind stops the whole program from launching, not just the one
# query. Mach-O adds a leading underscore to every C name; other systems do not.
# Usage: check_darwin_imports.sh LIBRARY
set -euo pipefail
library=$1
private=(_os_alloc_once_table _xpc_pipe_interface_routine xpc_pipe_routine
         xpc_pipe_create_from_port responsibility_get_pid_responsible_for_pid)

imports=$(nm -u "$library" | awk 'NF { print $NF }' | sort -u)
[ -n "$imports" ] || { echo "nm listed no imports of $library"; exit 1; }
status=0
for name in "${private[@]}"; do
  if grep -qxE "_?$name" <<<"$imports"; then echo "$library imports $name"; status=1; fi
done
exit $status
