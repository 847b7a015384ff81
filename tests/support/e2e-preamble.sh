# Sourced by the end-to-end scripts: the harness path from the first argument, a temporary folder `dir`
# removed on exit, and an empty HOME inside it, so that neither the harness nor the shells it starts read
# a login profile of the machine.
harness="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home"
mkdir -p "$HOME"
