#!/bin/sh
# Runs a test program against a Secret Service of its own:
#   with_keyring.sh PROGRAM [ARGS...]
# A temp folder stands for the home (HOME and every XDG folder point into it
# before any bus or daemon starts, so nothing reaches the caller's real home).
# A private session bus is started from a configuration without service
# folders, so no second keyring daemon can ever be activated on demand; one
# gnome-keyring-daemon is started on it with its login keyring made and
# unlocked with an empty password (a lone line feed on its input; an input
# without one creates no keyring), and the program runs only once the daemon
# owns the Secret Service's name. The daemon and the bus end with the program.
set -eu

if [ "${1:-}" = "--on-the-bus" ]; then
  shift
  printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/keyring.out" 2>&1 &
  daemon=$!
  trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
  if ! gdbus wait --session --timeout 60 org.freedesktop.secrets; then
    echo "with_keyring: the keyring daemon did not take the Secret Service's name" >&2
    cat "$HOME/keyring.out" >&2 || true
    exit 1
  fi
  status=0
  "$@" || status=$?
  exit "$status"
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/tesk-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK || true

cat >"$home/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$home/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

status=0
dbus-run-session --config-file="$home/bus.conf" -- "$0" --on-the-bus "$@" || status=$?
exit "$status"
