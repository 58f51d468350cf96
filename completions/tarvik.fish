# fish completion for tarvik

# Every command word, so that none of them is followed by the command list.
set -l __tarvik_commands search import list stats log delete init config sync help version

# No file names anywhere: every word is a command, an option or a value.
complete -c tarvik -f

complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a search -d 'Search history (default)'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a import -d 'Import history from shell file'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a list -d 'List every entry, oldest first, with its id'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a stats -d 'Show statistics'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a log -d 'Show the failure log'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a delete -d 'Delete entries and every copy of their text'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a init -d 'Generate shell integration code'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a config -d 'Show the settings in force'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a sync -d 'Sync the history with the other machines'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a help -d 'Show this help'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a version -d 'Show version'

# search, also when options stand in place of the command word, and list, which has the
# same options but --interactive
set -l __tarvik_search "__fish_seen_subcommand_from search; or not __fish_seen_subcommand_from $__tarvik_commands"
set -l __tarvik_query "__fish_seen_subcommand_from search list; or not __fish_seen_subcommand_from $__tarvik_commands"
complete -c tarvik -n $__tarvik_search -s i -l interactive -d 'Pick a command in the full-screen search'
complete -c tarvik -n $__tarvik_query -s e -l exit -x -d 'Only entries with this exit status (!N: any but N)'
complete -c tarvik -n $__tarvik_query -l failed -d 'Only entries that failed'
complete -c tarvik -n $__tarvik_query -s c -l cwd -x -a '(__fish_complete_directories)' -d 'Only entries recorded in this directory'
complete -c tarvik -n $__tarvik_query -s h -l host -x -d 'Only entries from this host'
complete -c tarvik -n $__tarvik_query -s s -l session -x -d 'Only entries of this shell session'
complete -c tarvik -n $__tarvik_query -l after -x -d 'Only entries from this time on (2026-12-01, yesterday, 3 days ago, 2h)'
complete -c tarvik -n $__tarvik_query -l before -x -d 'Only entries before this time'
complete -c tarvik -n $__tarvik_query -s l -l limit -x -d 'Print at most this many entries'
complete -c tarvik -n $__tarvik_search -s r -l reverse -d 'Oldest entries first'
complete -c tarvik -n "__fish_seen_subcommand_from list" -s r -l reverse -d 'Newest entries first'
complete -c tarvik -n $__tarvik_query -l cmd-only -d 'Print only the command text'
complete -c tarvik -n $__tarvik_query -l scope -x -a 'all host session directory tree' -d 'Only entries of this host, session, directory or tree'
complete -c tarvik -n $__tarvik_query -l unique -d 'One entry per command, with how often it ran'
complete -c tarvik -n $__tarvik_query -l order -x -a 'newest context' -d 'The order of the entries'
complete -c tarvik -n $__tarvik_query -l match -x -a 'substring fuzzy' -d 'How the query meets a command'
complete -c tarvik -n $__tarvik_query -l print0 -d 'End each entry with a NUL'
complete -c tarvik -n $__tarvik_query -l format -x -d 'Print each entry as this template ({id} {time} {command} ...)'
complete -c tarvik -n $__tarvik_query -l json -d 'Print each entry as a JSON object'

complete -c tarvik -n "__fish_seen_subcommand_from import; and __fish_is_nth_token 2" -a 'bash zsh fish auto' -d 'History source'

complete -c tarvik -n "__fish_seen_subcommand_from stats" -s t -l top -x -d 'Number of rows each view shows'
complete -c tarvik -n "__fish_seen_subcommand_from stats" -l view -x -a 'top hours directories hosts failures all' -d 'Views to show'
complete -c tarvik -n "__fish_seen_subcommand_from stats" -l json -d 'The views as one JSON object'
complete -c tarvik -n "__fish_seen_subcommand_from stats" -l after -x -d 'Only commands run at or after WHEN'
complete -c tarvik -n "__fish_seen_subcommand_from stats" -l before -x -d 'Only commands run before WHEN'

complete -c tarvik -n "__fish_seen_subcommand_from init; and __fish_is_nth_token 2" -a 'bash zsh fish' -d 'Shell'

set -l __tarvik_delete "__fish_seen_subcommand_from delete"
complete -c tarvik -n $__tarvik_delete -l id -x -d 'Only the entries with these ids: 12,15-20'
complete -c tarvik -n $__tarvik_delete -s e -l exit -x -d 'Only entries with this exit status'
complete -c tarvik -n $__tarvik_delete -s c -l cwd -x -a '(__fish_complete_directories)' -d 'Only entries recorded in this directory'
complete -c tarvik -n $__tarvik_delete -s h -l host -x -d 'Only entries from this host'
complete -c tarvik -n $__tarvik_delete -s s -l session -x -d 'Only entries of this shell session'
complete -c tarvik -n $__tarvik_delete -l failed -d 'Only entries that failed'
complete -c tarvik -n $__tarvik_delete -l after -x -d 'Only entries from WHEN on'
complete -c tarvik -n $__tarvik_delete -l before -x -d 'Only entries before WHEN'
complete -c tarvik -n $__tarvik_delete -l scope -x -a 'all host session directory tree' -d 'Only entries of this host, session, directory or tree'
complete -c tarvik -n $__tarvik_delete -s y -l yes -d 'Delete without asking'
complete -c tarvik -n $__tarvik_delete -s n -l dry-run -d 'Only show what would be deleted'
complete -c tarvik -n $__tarvik_delete -l secrets -d 'Only entries whose command holds a secret'
complete -c tarvik -n $__tarvik_delete -l all -d 'Delete every entry when nothing else is given'

complete -c tarvik -n "__fish_seen_subcommand_from sync; and __fish_is_nth_token 2" -a 'init key setup status' -d 'What to do'
complete -c tarvik -n "__fish_seen_subcommand_from sync" -l set -d 'With key: read the key from standard input'
complete -c tarvik -n "__fish_seen_subcommand_from sync" -l run -d "With setup: run the administrator's SQL"
complete -c tarvik -n "__fish_seen_subcommand_from sync" -l background -d 'Run detached, as the hooks start it'
