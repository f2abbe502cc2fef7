#!/usr/bin/env bash
# Runs a command under its own Xvfb display, with a throwaway HOME and XDG
# folders and a private session bus, so tests never touch the user's files.
set -euo pipefail
tmp=$(mktemp -d /tmp/velmora-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" \
       XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run" GSETTINGS_BACKEND=memory \
       NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$@"
