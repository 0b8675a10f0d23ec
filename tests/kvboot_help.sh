# Reading kvboot's help, for the tests of what must follow it (the manual page, the
# shell completion). Sourced.

# The commands of the main help: its lines "  name ...".
help_commands() { awk '/^  [a-z][a-z0-9-]*( |$)/ { print $1 }'; }

# The options of a help: the names on its lines "  -x, --name VALUE   text".
help_options() {
    awk '/^  +-/ { sub(/^ +/, ""); sub(/  .*/, ""); gsub(/,/, " "); for (i = 1; i <= NF; i++) if ($i ~ /^-/) print $i }'
}
