# bash completion for worker-run: its options as its own --help names them,
# the values of --script-output, and files.
_worker_run()
{
    local current=${COMP_WORDS[COMP_CWORD]} option=
    # bash splits "--script-output=st" at the "=".
    if [[ $current == = ]]; then
        option=${COMP_WORDS[COMP_CWORD - 1]} current=
    elif ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} == = ]]; then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    if [[ $option == --script-output ]]; then
        mapfile -t COMPREPLY < <(compgen -W 'stdout stderr null' -- "$current")
    elif [[ -z $option && $current == -* ]]; then
        # The long option an option line of the help begins with; the
        # descriptions below one are indented further.
        mapfile -t COMPREPLY < <(compgen -W "$("${COMP_WORDS[0]}" --help 2>/dev/null |
            sed -nE 's/^ {2,6}(-[^ ,]+, )?(--[a-z0-9-]+=?).*/\2/p')" -- "$current")
        # An option that takes a value goes on with it.
        [[ ${COMPREPLY[0]-} == *= ]] && compopt -o nospace 2>/dev/null
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$current")
    fi
}
complete -o filenames -F _worker_run worker-run
