# fish completion for tarvik

# Every command word, so that none of them is followed by the command list; list and
# delete are not offered until they work.
set -l __tarvik_commands search import list stats log delete init config sync help version

# No file names anywhere: every word is a command, an option or a value.
complete -c tarvik -f

complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a search -d 'Search history (default)'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a import -d 'Import history from shell file'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a stats -d 'Show statistics'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a log -d 'Show the failure log'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a init -d 'Generate shell integration code'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a config -d 'Show the settings in force'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a sync -d 'Sync the history with the other machines'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a help -d 'Show this help'
complete -c tarvik -n "not __fish_seen_subcommand_from $__tarvik_commands" -a version -d 'Show version'

# search, also when options stand in place of the command word
set -l __tarvik_search "__fish_seen_subcommand_from search; or not __fish_seen_subcommand_from $__tarvik_commands"
complete -c tarvik -n $__tarvik_search -s i -l interactive -d 'Pick a command in the full-screen search'
complete -c tarvik -n $__tarvik_search -s e -l exit -x -d 'Only entries with this exit status'
complete -c tarvik -n $__tarvik_search -s c -l cwd -x -a '(__fish_complete_directories)' -d 'Only entries recorded in this directory'
complete -c tarvik -n $__tarvik_search -s h -l host -x -d 'Only entries from this host'
complete -c tarvik -n $__tarvik_search -s s -l session -x -d 'Only entries of this shell session'
complete -c tarvik -n $__tarvik_search -s l -l limit -x -d 'Print at most this many entries'
complete -c tarvik -n $__tarvik_search -s r -l reverse -d 'Oldest entries first'
complete -c tarvik -n $__tarvik_search -l cmd-only -d 'Print only the command text'
complete -c tarvik -n $__tarvik_search -l scope -x -a 'all host session directory tree' -d 'Only entries of this host, session, directory or tree'
complete -c tarvik -n $__tarvik_search -l unique -d 'One entry per command, with how often it ran'
complete -c tarvik -n $__tarvik_search -l order -x -a 'newest context' -d 'The order of the entries'
complete -c tarvik -n $__tarvik_search -l match -x -a 'substring fuzzy' -d 'How the query meets a command'

complete -c tarvik -n "__fish_seen_subcommand_from import; and __fish_is_nth_token 2" -a 'bash zsh auto' -d 'History source'

complete -c tarvik -n "__fish_seen_subcommand_from stats" -s t -l top -x -d 'Number of commands to show'

complete -c tarvik -n "__fish_seen_subcommand_from init; and __fish_is_nth_token 2" -a 'bash zsh fish' -d 'Shell'

complete -c tarvik -n "__fish_seen_subcommand_from sync; and __fish_is_nth_token 2" -a 'init key' -d 'What to do'
complete -c tarvik -n "__fish_seen_subcommand_from sync" -l set -d 'With key: read the key from standard input'
complete -c tarvik -n "__fish_seen_subcommand_from sync" -l background -d 'Run detached, as the hooks start it'
