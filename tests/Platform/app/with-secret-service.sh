#!/bin/sh
# Runs a command inside a private D-Bus session with its own gnome-keyring-daemon, whose login
# keyring is created and unlocked up front (a locked one would wait on a prompt nobody sees).
# The keyring lives in a temporary home that is removed afterwards.
set -eu
if [ -z "${KELVO_IN_PRIVATE_BUS:-}" ]; then
    export KELVO_IN_PRIVATE_BUS=1
    exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d)
trap 'kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf 'kelvo-test-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$home/keyring.env" 2>"$home/keyring.log" &
keyring=$!
# Wait until the daemon owns its bus name.
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then cat "$home/keyring.log" >&2; exit 1; fi
    sleep 0.1
done
"$@"
