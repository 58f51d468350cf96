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

    # The commands the help lists.
    local commands="search import list stats log delete init config sync help version"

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
    search | list)
        case $prev in
        -e | --exit | -l | --limit | -h | --host | -s | --session | --after | --before | --format)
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
            local options="-e --exit --failed -c --cwd -h --host -s --session --after --before -l --limit
                -r --reverse --cmd-only --scope --unique --order --match --print0 --format --json"
            [[ $command == search ]] && options="-i --interactive $options"
            COMPREPLY=($(compgen -W "$options" -- "$cur"))
        fi
        ;;
    delete)
        case $prev in
        --id | -e | --exit | -h | --host | -s | --session | --after | --before)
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
        esac
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--id -e --exit --failed -c --cwd -h --host -s --session --after --before
                --scope -y --yes -n --dry-run --secrets --all" -- "$cur"))
        fi
        ;;
    import)
        ((cword == 2)) && COMPREPLY=($(compgen -W "bash zsh fish auto" -- "$cur"))
        # The file to read, after a shell's name.
        ((cword == 3)) && [[ $prev != auto ]] && COMPREPLY=($(compgen -f -- "$cur"))
        ;;
    stats)
        case $prev in
        -t | --top | --after | --before) return ;;
        --view)
            COMPREPLY=($(compgen -W "top hours directories hosts failures all" -- "$cur"))
            return
            ;;
        esac
        [[ $cur == -* ]] && COMPREPLY=($(compgen -W "-t --top --view --json --after --before" -- "$cur"))
        ;;
    init)
        ((cword == 2)) && COMPREPLY=($(compgen -W "bash zsh fish" -- "$cur"))
        ;;
    sync)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--set --run --background" -- "$cur"))
        elif ((cword == 2)); then
            COMPREPLY=($(compgen -W "init key setup status" -- "$cur"))
        fi
        ;;
    esac
}

# File names only for import's file: every other word is a command, an option or a value.
complete -F _tarvik tarvik
