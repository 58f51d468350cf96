# bash completion for tarvik

_tarvik() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    # The commands the help lists; list and delete are not offered until they work.
    local commands="search import stats log init config sync help version"

    # The command word is the first word; options in its place mean a search.
    local command=search
    if ((cword > 1)); then
        command=${words[1]}
    elif [[ $cur != -* ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return
    fi
    [[ $command == -* ]] && command=search

    case $command in
    search)
        case $prev in
        -e | --exit | -l | --limit | -h | --host | -s | --session)
            return
            ;;
        -c | --cwd)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        --scope)
            COMPREPLY=($(compgen -W "all host session directory tree" -- "$cur"))
            return
            ;;
        --order)
            COMPREPLY=($(compgen -W "newest context" -- "$cur"))
            return
            ;;
        --match)
            COMPREPLY=($(compgen -W "substring fuzzy" -- "$cur"))
            return
            ;;
        esac
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "-i --interactive -e --exit -c --cwd -h --host
                -s --session -l --limit -r --reverse --cmd-only --scope --unique --order --match" -- "$cur"))
        fi
        ;;
    import)
        ((cword == 2)) && COMPREPLY=($(compgen -W "bash zsh auto" -- "$cur"))
        ;;
    stats)
        case $prev in
        -t | --top) return ;;
        esac
        [[ $cur == -* ]] && COMPREPLY=($(compgen -W "-t --top" -- "$cur"))
        ;;
    init)
        ((cword == 2)) && COMPREPLY=($(compgen -W "bash zsh fish" -- "$cur"))
        ;;
    sync)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--set --background" -- "$cur"))
        elif ((cword == 2)); then
            COMPREPLY=($(compgen -W "init key" -- "$cur"))
        fi
        ;;
    esac
}

# No file names anywhere: every word is a command, an option or a value.
complete -F _tarvik tarvik
