#!/bin/sh
# Runs a test program against a Secret Service of its own: a keyring daemon on
# the private session bus that dbus-run-session made, with a home folder of
# its own, its login keyring made and unlocked with an empty password (a lone
# line feed on the daemon's input; an input without one creates no keyring).
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/tesk-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets)"
"$@"
