# Prints what fish offers for a command line: fish 3.6 has no way to set the
# cursor but at the end, which is where completion happens here.
#   fish --no-config fish_driver.fish LINE
# SCRIPT names a file holding the script, for runs without ostrelctl.
if set -q SCRIPT
    source $SCRIPT
else
    ostrelctl completion fish | source
end
complete -C "$argv[1]"
