#!/usr/bin/env bash
# Runs a command with a fresh HOME and an unlocked gnome-keyring "login"
# collection (the default one) on a private session bus, so libsecret works
# headless. Usage: scripts/with-keyring.sh <command> [args...]
# Without a session bus it restarts itself under dbus-run-session.
set -euo pipefail

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  if command -v dbus-run-session >/dev/null; then
    exec dbus-run-session -- bash "$0" "$@"
  fi
  echo "with-keyring: no session bus and no dbus-run-session; credential-store tests will skip" >&2
  exec "$@"
fi

home=$(mktemp -d /tmp/pb-home.XXXXXX)
export HOME=$home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_RUNTIME_DIR=$HOME/run
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$HOME" "$XDG_RUNTIME_DIR"

# The daemon lives on the private bus of dbus-run-session and ends with it.
trap 'rm -rf "$home"' EXIT

if command -v gnome-keyring-daemon >/dev/null; then
  # --unlock reads the password on stdin, creates the "login" keyring with it
  # when it doesn't exist yet, unlocks it and makes it the default collection.
  if out=$(printf 'pb-test-unlock' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null); then
    eval "$out"
  fi
  ok=
  for _ in $(seq 1 50); do
    if gdbus call --session --dest org.freedesktop.secrets \
        --object-path /org/freedesktop/secrets/collection/login \
        --method org.freedesktop.DBus.Properties.Get \
        org.freedesktop.Secret.Collection Locked 2>/dev/null | grep -q false; then
      ok=1
      break
    fi
    sleep 0.1
  done
  if [ -z "$ok" ]; then
    echo "with-keyring: the keyring collection \"login\" is not unlocked" >&2
    exit 1
  fi
  alias=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null || true)
  case $alias in
    *collection/login*) ;;
    *)
      echo "with-keyring: the default keyring collection is not \"login\" ($alias)" >&2
      exit 1
      ;;
  esac
  export PB_KEYRING_READY=1
else
  echo "with-keyring: gnome-keyring-daemon is not installed; credential-store tests will skip" >&2
fi

"$@"
