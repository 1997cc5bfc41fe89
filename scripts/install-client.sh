#!/usr/bin/env bash
# Installs the desktop agent zentrika-client with a desktop entry and its icon, and the key
# storage provider beside it (scripts/install-provider.sh), for the current user (default) or
# for the whole system (--system, as root). With --api <address> it also writes the agent's
# settings file with that certificate service address (otherwise an existing file is kept).
#
# Usage: scripts/install-client.sh [--user|--system] [--api <address>] [<zentrika-client>]
#   default program: build/default/agent/zentrika-client
#   user:   ~/.local/bin/zentrika-client, ~/.local/share/applications/zentrika-client.desktop,
#           ~/.local/share/icons/zentrika-client.xpm, settings ${XDG_DATA_HOME:-~/.local/share}/Zentrika/clientsettings.json
#   system: /usr/local/bin/zentrika-client, /usr/local/share/applications/zentrika-client.desktop,
#           /usr/local/share/icons/zentrika-client.xpm, settings /etc/zentrika/clientsettings.json
#           (the system-wide file the packages use too; a user's own file wins)
# For an installation that every user gets, with the agent starting at login, build and
# install the Debian packages instead (scripts/package.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCOPE=user
API=
while [[ $# -gt 0 ]]; do
  case $1 in
    --user) SCOPE=user; shift ;;
    --system) SCOPE=system; shift ;;
    --api) API=${2:?--api needs an address}; shift 2 ;;
    -*) echo "install-client: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
PROGRAM=${1:-$ROOT/build/default/agent/zentrika-client}
[[ -x $PROGRAM ]] || { echo "install-client: no program at $PROGRAM (build it first)" >&2; exit 1; }

if [[ $SCOPE == system ]]; then
  BIN_DIR=/usr/local/bin
  SHARE=/usr/local/share
  SETTINGS=/etc/zentrika/clientsettings.json
  scripts_scope=--system
else
  BIN_DIR=$HOME/.local/bin
  SHARE=${XDG_DATA_HOME:-$HOME/.local/share}
  SETTINGS=$SHARE/Zentrika/clientsettings.json
  scripts_scope=
fi

install -d -m 0755 "$BIN_DIR" "$SHARE/applications" "$SHARE/icons"
install -m 0755 "$PROGRAM" "$BIN_DIR/zentrika-client"
install -m 0644 "$ROOT/agent/ui/zentrika.xpm" "$SHARE/icons/zentrika-client.xpm"

DESKTOP=$SHARE/applications/zentrika-client.desktop
cat >"$DESKTOP" <<ENTRY
[Desktop Entry]
Type=Application
Name=Zentrika Client
Comment=Agente de certificados de Zentrika
Exec=$BIN_DIR/zentrika-client
Icon=$SHARE/icons/zentrika-client.xpm
Terminal=false
Categories=Utility;Security;
StartupNotify=false
ENTRY
chmod 0644 "$DESKTOP"
command -v update-desktop-database >/dev/null && update-desktop-database -q "$SHARE/applications" || true
echo "Installed $BIN_DIR/zentrika-client and $DESKTOP"

if [[ -n $API ]]; then
  install -d -m 0755 "$(dirname "$SETTINGS")"
  # The address is escaped for JSON, never pasted into the text as is.
  [[ $API != *[[:cntrl:]]* ]] || { echo "install-client: the address holds control characters" >&2; exit 2; }
  escaped=${API//\\/\\\\}
  escaped=${escaped//\"/\\\"}
  printf '{"DefaultApiBaseUrl": "%s"}\n' "$escaped" >"$SETTINGS.tmp"
  chmod 0644 "$SETTINGS.tmp"
  mv "$SETTINGS.tmp" "$SETTINGS"
  echo "Settings: $SETTINGS (DefaultApiBaseUrl $API)"
elif [[ ! -f $SETTINGS ]]; then
  echo "install-client: no settings file at $SETTINGS yet; the agent needs DefaultApiBaseUrl there (--api <address>)" >&2
fi

# The provider (and the PKCS#11 module) of the same build as the program.
BUILD_DIR=$(cd "$(dirname "$PROGRAM")/.." && pwd)
"$ROOT/scripts/install-provider.sh" $scripts_scope "$BUILD_DIR/ksp/libzentrika-ksp.so" \
  "$BUILD_DIR/pkcs11/libzentrika-pkcs11.so"
