#!/usr/bin/env bash
# Runs a command with a fresh HOME and an unlocked gnome-keyring login
# collection on the current session bus, so libsecret works headless.
set -euo pipefail
export HOME=$(mktemp -d /tmp/pb-home.XXXXXX)
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
trap 'rm -rf "$HOME"' EXIT
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(printf 'pb-test-unlock' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
fi
"$@"
