# Sourced by the end-to-end scripts.
# until_true SECONDS COMMAND...: runs the command, quietly, every 0.1 s until it
# succeeds; fails once SECONDS have passed.
until_true() {
    local tries=$(($1 * 10))
    shift
    while ! "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}
