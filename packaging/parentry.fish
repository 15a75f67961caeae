# fish completion for parentry
complete -c parentry -f
complete -c parentry -l nocolor -d 'Do not color code items in output'
complete -c parentry -l timeline -d 'Print all processes by their creation timestamp'
complete -c parentry -l timestamps -d 'Include process timestamps'
complete -c parentry -l standard -d 'Print the standard Unix tree'
complete -c parentry -l sources -d "Print where each process's parent came from"
complete -c parentry -l nonetwork -d 'Do not print network connections'
complete -c parentry -l json -d 'Print the output as one JSON document'
complete -c parentry -l pid -x -a '(__fish_complete_pids)' -d 'Print only that process, its parents and its subtree'
complete -c parentry -l args -d "Include each process's arguments"
complete -c parentry -l ascii -d 'Draw the branches with ASCII characters'
complete -c parentry -o o -r -F -d 'Output to file'
complete -c parentry -l version -d 'Print the version number'
complete -c parentry -s h -l help -d 'Print the options'
