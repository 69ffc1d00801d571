# bash completion for pellorin and pellorin-app                -*- shell-script -*-

_pellorin() {
    local cur prev words cword
    _init_completion || return

    case $prev in
        --port | --pairing-code | --forget-phone)
            return
            ;;
        --uploads-to | --state-dir)
            _filedir -d
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--help --version --port --allow-uploads --uploads-to
            --forget-phones --list-phones --forget-phone --pairing-code --state-dir --web' -- "$cur"))
        return
    fi
    _filedir -d
} &&
    complete -F _pellorin pellorin

_pellorin_app() {
    local cur prev words cword
    _init_completion || return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--help --version --autostart' -- "$cur"))
    fi
} &&
    complete -F _pellorin_app pellorin-app
