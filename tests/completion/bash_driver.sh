# Calls the bash completion function the way readline would, without a
# terminal: sources bash-completion and `ostrelctl completion bash`, sets
# COMP_LINE and COMP_POINT (cursor at the end of LINE) and prints COMPREPLY,
# one entry per line between brackets in the order readline shows them
# (sorted), then the compopt calls.
#   bash --norc --noprofile bash_driver.sh LINE [COMP_TYPE]
# NO_COMPOPT=1 runs it as bash 3.2 would, without compopt.
source /usr/share/bash-completion/bash_completion
compopt_calls=()
if [[ -n ${NO_COMPOPT-} ]]; then
    enable -n compopt
else
    # compopt only works inside a completion that readline started.
    compopt() { compopt_calls+=("$*"); }
fi
# SCRIPT names a file holding the script, for runs without ostrelctl.
if [[ -n ${SCRIPT-} ]]; then source "$SCRIPT"; else source <(ostrelctl completion bash); fi
complete -p ostrelctl ostrelctl.exe

line=$1
COMP_LINE=$line
COMP_POINT=$(LC_ALL=C; echo ${#line})
COMP_TYPE=${2:-9}
read -ra COMP_WORDS <<<"$line"
COMP_CWORD=${#COMP_WORDS[@]}
__ostrelctl_complete ostrelctl
((${#COMPREPLY[@]})) && printf '[%s]\n' "${COMPREPLY[@]}" | LC_ALL=C sort
((${#compopt_calls[@]})) && printf 'compopt %s\n' "${compopt_calls[@]}"
exit 0
