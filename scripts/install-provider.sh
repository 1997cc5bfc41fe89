#!/usr/bin/env bash
# Installs the key storage provider library and registers it under "Zentrika Key Storage
# Provider", for the current user (default) or for the whole system (--system, as root).
#
# Usage: scripts/install-provider.sh [--system] [<libzentrika-ksp.so>]
#   default library: build/default/ksp/libzentrika-ksp.so
#   user:   ${XDG_DATA_HOME:-~/.local/share}/zentrika/lib/  +  ${XDG_CONFIG_HOME:-~/.config}/zentrika/providers.conf
#   system: /usr/local/lib/zentrika/                          +  /etc/zentrika/providers.conf
set -euo pipefail

NAME="Zentrika Key Storage Provider"
SCOPE=user
if [[ ${1:-} == --system ]]; then SCOPE=system; shift; fi
LIBRARY=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/default/ksp/libzentrika-ksp.so}
[[ -f $LIBRARY ]] || { echo "install-provider: no library at $LIBRARY (build it first)" >&2; exit 1; }

if [[ $SCOPE == system ]]; then
  LIB_DIR=/usr/local/lib/zentrika
  CONF=/etc/zentrika/providers.conf
else
  LIB_DIR=${XDG_DATA_HOME:-$HOME/.local/share}/zentrika/lib
  CONF=${XDG_CONFIG_HOME:-$HOME/.config}/zentrika/providers.conf
fi

# Neither the library nor the registration may be writable by anyone but their owner: the
# key tool refuses a registration that others could change.
install -d -m 0755 "$LIB_DIR" "$(dirname "$CONF")"
install -m 0644 "$LIBRARY" "$LIB_DIR/libzentrika-ksp.so"

# Replace this provider's line, keep the others.
TMP=$(mktemp "$(dirname "$CONF")/.providers.XXXXXX")
trap 'rm -f "$TMP"' EXIT
if [[ -f $CONF ]]; then grep -v -i "^[[:space:]]*$NAME[[:space:]]*=" "$CONF" >"$TMP" || true; fi
echo "$NAME=$LIB_DIR/libzentrika-ksp.so" >>"$TMP"
chmod 0644 "$TMP"
mv "$TMP" "$CONF"
trap - EXIT
echo "Registered \"$NAME\" = $LIB_DIR/libzentrika-ksp.so in $CONF"
