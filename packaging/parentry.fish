# fish completion for parentry. Made from the tool's table of options (src/app/option_table.cc)
# by parentry_completions: do not edit.
complete -c parentry -f
complete -c parentry -l nocolor -d 'Do not color code items in output'
complete -c parentry -l timeline -d 'Sort and print all processes by their creation timestamp (Non-Tree Mode)'
complete -c parentry -l timestamps -d 'Include process timestamps'
complete -c parentry -l standard -d 'Print the standard Unix tree instead of Parentry'
complete -c parentry -l sources -d 'Print the source of where each processes parent came from'
complete -c parentry -l nonetwork -d 'Do not print network connection'
complete -c parentry -l version -d 'Print the Parentry version number'
complete -c parentry -o o -r -F -d 'Output to file'
complete -c parentry -l json -d 'Print the output as one JSON document'
complete -c parentry -l pid -x -a '(__fish_complete_pids)' -d 'Print only that process, the chain of its parents and its subtree'
complete -c parentry -l args -d 'Include each process\'s arguments'
complete -c parentry -l ascii -d 'Draw the branches with ASCII characters'
complete -c parentry -l match -x -d 'Print only processes whose path or --args hold the text, their parents and subtrees'
complete -c parentry -l user -x -a '(__fish_complete_users)' -d 'Print only processes of that user (name or uid), their parents and subtrees'
complete -c parentry -l port -x -d 'Print only processes with a socket on that local port, their parents and subtrees'
complete -c parentry -l help -o h -d 'Print the options'
