#!/bin/sh
# The tests of the desktop keyring (ctest label "keyring") against a real Secret Service: a
# session bus of their own with gnome-keyring-daemon unlocked on a throwaway home folder, so
# nothing of the user's keyring is read or changed.
# Usage: keyring-tests.sh BUILD
set -u
build=$1
for tool in dbus-run-session gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || { echo "keyring-tests: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done
home=$(mktemp -d "${TMPDIR:-/tmp}/kr5-keyring-XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run \
    dbus-run-session -- sh -c '
        printf "kr5\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
        ctest --test-dir "$1" --output-on-failure -L "^keyring$" --no-tests=error' sh "$build"
