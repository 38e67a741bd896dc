# Prints what fish offers for a command line: fish 3.6 has no way to set the
# cursor but at the end, which is where completion happens here.
#   fish --no-config fish_driver.fish LINE
ostrelctl completion fish | source
complete -C "$argv[1]"
