#!/usr/bin/env bash
# Installs the key storage provider library and the PKCS#11 module, and registers them: the
# provider under "Zentrika Key Storage Provider" (for the key tool), the module with p11-kit
# (for GnuTLS programs, p11-kit-proxy.so and everything that reads p11-kit's module files).
# For the current user (default) or for the whole system (--system, as root).
#
# Usage: scripts/install-provider.sh [--system] [<libzentrika-ksp.so> [<libzentrika-pkcs11.so>]]
#   default libraries: build/default/ksp/libzentrika-ksp.so, build/default/pkcs11/libzentrika-pkcs11.so
#   user:   ${XDG_DATA_HOME:-~/.local/share}/zentrika/lib/  +  ${XDG_CONFIG_HOME:-~/.config}/zentrika/providers.conf
#                                                           +  ${XDG_CONFIG_HOME:-~/.config}/pkcs11/modules/zentrika.module
#   system: /usr/local/lib/zentrika/                        +  /etc/zentrika/providers.conf
#                                                           +  /etc/pkcs11/modules/zentrika.module
# A PKCS#11 module that is not built (or not given) is left out with a note; the provider is
# required.
set -euo pipefail

NAME="Zentrika Key Storage Provider"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCOPE=user
if [[ ${1:-} == --system ]]; then SCOPE=system; shift; fi
LIBRARY=${1:-$ROOT/build/default/ksp/libzentrika-ksp.so}
MODULE=${2:-$ROOT/build/default/pkcs11/libzentrika-pkcs11.so}
[[ -f $LIBRARY ]] || { echo "install-provider: no library at $LIBRARY (build it first)" >&2; exit 1; }

if [[ $SCOPE == system ]]; then
  LIB_DIR=/usr/local/lib/zentrika
  CONF=/etc/zentrika/providers.conf
  P11_DIR=/etc/pkcs11/modules
else
  LIB_DIR=${XDG_DATA_HOME:-$HOME/.local/share}/zentrika/lib
  CONF=${XDG_CONFIG_HOME:-$HOME/.config}/zentrika/providers.conf
  # p11-kit reads the user's module files from here (and ignores them in programs run as root).
  P11_DIR=${XDG_CONFIG_HOME:-$HOME/.config}/pkcs11/modules
fi

# Neither the libraries nor the registrations may be writable by anyone but their owner: the
# key tool refuses a registration that others could change, and p11-kit loads what its module
# files name into every program that reads them.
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

if [[ ! -f $MODULE ]]; then
  echo "install-provider: no PKCS#11 module at $MODULE; not registered with p11-kit" >&2
  exit 0
fi
install -m 0644 "$MODULE" "$LIB_DIR/libzentrika-pkcs11.so"
install -d -m 0755 "$P11_DIR"
TMP=$(mktemp "$P11_DIR/.zentrika.XXXXXX")
trap 'rm -f "$TMP"' EXIT
printf '# The certificates the Zentrika agent has loaded, as PKCS#11 objects.\nmodule: %s\n' \
  "$LIB_DIR/libzentrika-pkcs11.so" >"$TMP"
chmod 0644 "$TMP"
mv "$TMP" "$P11_DIR/zentrika.module"
trap - EXIT
echo "Registered the PKCS#11 module $LIB_DIR/libzentrika-pkcs11.so with p11-kit in $P11_DIR/zentrika.module"
