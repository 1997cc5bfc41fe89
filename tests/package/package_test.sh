#!/usr/bin/env bash
# The Debian packages as an administrator and a user meet them. Builds the packages twice from
# this tree (an earlier version, then the tree's own, in one reused build), installs the earlier
# one with apt-get, edits the system-wide settings file as an administrator would, upgrades, and
# checks:
#   - the upgrade keeps the edited settings file (a conffile) without asking;
#   - the desktop entry, the autostart entry, the icons and the manual pages are where the
#     desktop and man look, and p11-kit lists the module and its token;
#   - a user works through the installed parts against the certificate service simulator: the
#     headless demo agent of this build signs in (remembering session and master password) and
#     loads; the installed key tool signs through the installed provider and its registration,
#     pkcs11-tool through p11-kit's proxy and the installed module's registration;
#   - the installed zentrika-client, started as the desktop session starts it (the autostart
#     entry's command, on a private X display with a window manager), takes the address from
#     the administrator's file, restores the session and serves the same keys without a click;
#     a second start only raises it; SIGTERM empties the store;
#   - apt-get purge leaves nothing of the packages under /usr and /etc, and nothing in the
#     user's folders but what the user's agent made.
# Every signature is verified with openssl against the service's certificate.
#
# It installs packages system-wide, so it runs alone (CTest label "package"), as root, and
# refuses to touch a machine where a Zentrika package is installed already. Exit 77: skipped.
#
# Environment: ZENTRIKA_BUILD_DIR  the CMake build with the simulator and the demo agent
#              ZENTRIKA_PACKAGE_DIR where the packages are built (kept for the next run)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${ZENTRIKA_BUILD_DIR:?ZENTRIKA_BUILD_DIR names the build with the simulator}
PACKAGE_DIR=${ZENTRIKA_PACKAGE_DIR:-$BUILD_DIR/package-test}
PACKAGES=(zentrika-client zentrika-pkcs11 zentrika-ksp zentrika-tools)
OLD_VERSION=0.0.1

say() { echo "package test: $*"; }
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

if [[ $(id -u) -ne 0 ]]; then
  say "skipped: it installs and purges packages system-wide, which needs root"
  exit 77
fi
for p in "${PACKAGES[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    say "skipped: $p is installed on this machine; the test installs and purges its own"
    exit 77
  fi
done
for tool in Xvfb openbox xprop pkcs11-tool p11-kit openssl lintian dpkg-buildpackage; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh)"
done
SERVICE=$BUILD_DIR/tools/demo-service/zentrika-demo-service
DEMO_AGENT=$BUILD_DIR/tools/demo-agent/zentrika-demo-agent
[[ -x $SERVICE && -x $DEMO_AGENT ]] || fail "the simulator and the demo agent are not built in $BUILD_DIR"

MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
PROXY=/usr/lib/$MULTIARCH/p11-kit-proxy.so
[[ -f $PROXY ]] || PROXY=/usr/lib/$MULTIARCH/pkcs11/p11-kit-proxy.so
TREE_VERSION=$(sed -n 's/^project([A-Za-z]* VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
dpkg --compare-versions "$OLD_VERSION" lt "$TREE_VERSION" ||
  fail "the tree's version $TREE_VERSION is not above the earlier version $OLD_VERSION"

# ---- A private user: its own HOME and folders, its own runtime folder and pipe.
T=$(mktemp -d /tmp/zpkg-XXXXXX)
export HOME=$T/home XDG_CONFIG_HOME=$T/home/.config XDG_DATA_HOME=$T/home/.local/share \
  XDG_RUNTIME_DIR=$T/run
unset LOCALAPPDATA ZENTRIKA_PROVIDERS_FILE
mkdir -p "$HOME" "$T/work"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
W=$T/work

INSTALLED=0
PIDS=()
cleanup() {
  local status=$?
  set +e
  local pid
  for pid in "${PIDS[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" 2>/dev/null; fi
  done
  if (( INSTALLED )); then
    env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${PACKAGES[@]}" </dev/null >/dev/null 2>&1
  fi
  if (( status != 0 )); then
    for log in "$W"/*.err "$W"/*.log; do
      [[ -s $log ]] && { echo "---- $log"; tail -n 30 "$log"; } >&2
    done
  fi
  rm -rf "$T"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until the command succeeds (checked every 0.1 s; a generous bound so that a loaded
# machine passes, only there to end a hung run).
wait_until() {
  local what=$1
  shift
  for _ in $(seq 1 1800); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "gave up waiting: $what"
}
started() { PIDS+=("$1"); }
# Waits until a line matching the pattern is in the file, failing at once when the process
# that should write it has ended.
wait_for_line() {  # <what> <file> <pattern> <pid>
  local what=$1 file=$2 pattern=$3 pid=$4
  for _ in $(seq 1 1800); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -q "$pattern" "$file" 2>/dev/null && return 0; fail "$what: the process ended"; }
    sleep 0.1
  done
  fail "gave up waiting: $what"
}

# What of ours is on the machine before anything is installed.
ours_on_system() { find /usr /etc \( -iname '*zentrika*' \) -print 2>/dev/null | sort; }
ours_on_system >"$W/before.txt"

# ---- The packages: the earlier version, then the tree's own in the same build.
start=$SECONDS
"$ROOT/scripts/package.sh" --out "$PACKAGE_DIR" --version "$OLD_VERSION" --no-lintian >"$W/package-old.log" 2>&1 ||
  fail "building version $OLD_VERSION: $(tail -n 20 "$W/package-old.log")"
old_time=$((SECONDS - start))
start=$SECONDS
"$ROOT/scripts/package.sh" --out "$PACKAGE_DIR" >"$W/package-new.log" 2>&1 ||
  fail "building version $TREE_VERSION (or lintian): $(tail -n 40 "$W/package-new.log")"
say "packages built: $OLD_VERSION in ${old_time} s, $TREE_VERSION (same build, and lintian) in $((SECONDS - start)) s"
grep -q "lintian reports no error and no warning" "$W/package-new.log" || fail "lintian did not pass"
debs() { local v=$1 p; for p in "${PACKAGES[@]}"; do echo "$PACKAGE_DIR/${p}_${v}_$(dpkg --print-architecture).deb"; done; }
mapfile -t OLD_DEBS < <(debs "$OLD_VERSION")
mapfile -t NEW_DEBS < <(debs "$TREE_VERSION")

# ---- The certificate service simulator.
"$SERVICE" --port 0 >"$W/service.out" 2>"$W/service.err" &
started $!
wait_for_line "the simulator listens" "$W/service.out" '^LISTENING ' $!
API="http://$(sed -n 's/^LISTENING //p' "$W/service.out" | head -n1)"
DEMO_USER=ana.garcia
read_listing() {
  awk -v user="$DEMO_USER" -v field="$1" '
    $1 == user { inside = 1; next }
    inside && /^  [^ ]/ { inside = 0 }
    inside && index($0, "    " field ": ") == 1 { print substr($0, length(field) + 7); exit }
  ' "$W/service.out"
}
PASSWORD=$(read_listing password)
MASTER_PASSWORD=$(read_listing "master password")
[[ -n $PASSWORD && -n $MASTER_PASSWORD ]] || fail "no passwords for $DEMO_USER in the simulator's listing"

# ---- Install the earlier version; the administrator sets the service's address; upgrade.
apt_get() { env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" </dev/null; }
INSTALLED=1
apt_get install "${OLD_DEBS[@]}" >"$W/install-old.log" 2>&1 || fail "installing $OLD_VERSION"
SETTINGS=/etc/zentrika/clientsettings.json
[[ -f $SETTINGS ]] || fail "no $SETTINGS after installing"
printf '{\n  "DefaultApiBaseUrl": "%s",\n  "CompanyId": ""\n}\n' "$API" >"$SETTINGS"
cp "$SETTINGS" "$W/edited-settings.json"
# No --force-conf* option: with standard input closed, a question would fail the upgrade.
apt_get install "${NEW_DEBS[@]}" >"$W/install-new.log" 2>&1 || fail "upgrading to $TREE_VERSION"
for p in "${PACKAGES[@]}"; do
  [[ $(dpkg-query -W -f='${Version}' "$p") == "$TREE_VERSION" ]] || fail "$p is not at $TREE_VERSION"
done
cmp -s "$SETTINGS" "$W/edited-settings.json" || fail "the upgrade changed the administrator's $SETTINGS"
[[ ! -e $SETTINGS.dpkg-new && ! -e $SETTINGS.dpkg-old ]] || fail "the upgrade left a .dpkg-new/.dpkg-old file"
dpkg-query -W -f='${Conffiles}\n' zentrika-client | grep -q " $SETTINGS " || fail "$SETTINGS is not a conffile"
say "upgrade $OLD_VERSION -> $TREE_VERSION kept the edited $SETTINGS"

# ---- Where the desktop, man and p11-kit look.
[[ $(command -v zentrika-client) == /usr/bin/zentrika-client ]] || fail "zentrika-client is not on PATH"
[[ $(command -v zentrika-keytool) == /usr/bin/zentrika-keytool ]] || fail "zentrika-keytool is not on PATH"
APPLICATION=/usr/share/applications/zentrika-client.desktop
AUTOSTART=/etc/xdg/autostart/zentrika-client.desktop
for entry in "$APPLICATION" "$AUTOSTART"; do
  [[ -f $entry ]] || fail "no $entry"
  grep -qx 'Exec=zentrika-client' "$entry" || fail "$entry does not start zentrika-client"
  grep -qx 'Icon=zentrika-client' "$entry" || fail "$entry does not name the icon"
done
for size in 16x16 32x32 48x48 256x256; do
  [[ -f /usr/share/icons/hicolor/$size/apps/zentrika-client.png ]] || fail "no $size icon"
done
[[ -f /usr/share/icons/hicolor/scalable/apps/zentrika-client.svg ]] || fail "no scalable icon"
if dpkg -L zentrika-client | grep -q '/usr/share/man/man1/zentrika-client.1.gz'; then
  if grep -rqs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/; then
    say "manual pages: dpkg excludes /usr/share/man on this machine; not checked"
  else
    [[ $(man -w zentrika-client) == /usr/share/man/man1/zentrika-client.1.gz ]] || fail "man does not find zentrika-client(1)"
    [[ $(man -w zentrika-keytool) == /usr/share/man/man1/zentrika-keytool.1.gz ]] || fail "man does not find zentrika-keytool(1)"
  fi
else
  fail "zentrika-client ships no manual page"
fi
MODULE=/usr/lib/$MULTIARCH/pkcs11/libzentrika-pkcs11.so
[[ -f $MODULE ]] || fail "no $MODULE"
p11-kit list-modules >"$W/modules.txt" 2>&1 || true
awk '/^[^ \t]/ { inside = ($0 ~ /^module: zentrika$/ || $0 ~ /^zentrika:/) } inside' "$W/modules.txt" >"$W/zentrika-module.txt"
grep -q "library-description" "$W/zentrika-module.txt" && grep -q 'token: Zentrika' "$W/zentrika-module.txt" ||
  fail "p11-kit does not list the module and its token: $(cat "$W/modules.txt")"
grep -q '^Zentrika Key Storage Provider=/usr/lib/'"$MULTIARCH"'/zentrika/libzentrika-ksp.so$' /etc/zentrika/providers.conf ||
  fail "the provider is not registered in /etc/zentrika/providers.conf"
say "desktop entry, autostart entry, icons, manual pages, p11-kit module and token, provider registration in place"

# ---- The certificates the user will load, as the service publishes them.
message=$W/message.txt
printf 'firmado con los paquetes instalados\n' >"$message"

# Signs through p11-kit's proxy (it loads the modules p11-kit lists: the installed one) and
# through the installed key tool and provider, and checks both with openssl.
sign_everywhere() {  # <label>
  local label=$1 listing id cert
  pkcs11-tool --module "$PROXY" --list-objects --type cert >"$W/objects.txt" 2>"$W/pkcs11-tool.err" ||
    fail "$label: pkcs11-tool cannot list through p11-kit's proxy"
  id=$(awk '/Certificate Object/ { inside = 1 } inside && /ID:/ { print $2; exit }' "$W/objects.txt")
  [[ -n $id ]] || fail "$label: no certificate through p11-kit's proxy: $(cat "$W/objects.txt")"
  pkcs11-tool --module "$PROXY" --read-object --type cert --id "$id" -o "$W/cert.der" 2>>"$W/pkcs11-tool.err" ||
    fail "$label: cannot read the certificate"
  openssl x509 -inform DER -in "$W/cert.der" -pubkey -noout >"$W/pub.pem"
  pkcs11-tool --module "$PROXY" --sign --mechanism SHA256-RSA-PKCS --id "$id" \
    --input-file "$message" --output-file "$W/p11.sig" 2>>"$W/pkcs11-tool.err" ||
    fail "$label: pkcs11-tool could not sign through the installed module"
  openssl dgst -sha256 -verify "$W/pub.pem" -signature "$W/p11.sig" "$message" >/dev/null ||
    fail "$label: the PKCS#11 signature does not verify"

  listing=$(zentrika-keytool list) || fail "$label: the key tool cannot list"
  cert=$(printf '%s\n' "$listing" | awk -F'\t' 'NR == 1 { print $1 }')
  [[ -n $cert ]] || fail "$label: the key tool lists no bound certificate"
  zentrika-keytool export-certificate --thumbprint "$cert" --out "$W/tool-cert.pem"
  openssl x509 -in "$W/tool-cert.pem" -pubkey -noout >"$W/tool-pub.pem"
  zentrika-keytool sign --thumbprint "$cert" --in "$message" --hash sha256 --out "$W/tool.sig" ||
    fail "$label: the key tool could not sign through the installed provider"
  openssl dgst -sha256 -verify "$W/tool-pub.pem" -signature "$W/tool.sig" "$message" >/dev/null ||
    fail "$label: the key tool's signature does not verify"
  say "$label: signed through p11-kit's proxy (token certificate $id) and through the key tool; openssl verifies both"
}

# ---- A user signs in and loads through the demo agent of this build, remembering everything.
printf '%s\n%s\n' "$PASSWORD" "$MASTER_PASSWORD" >"$W/secrets"
chmod 0600 "$W/secrets"
"$DEMO_AGENT" --api "$API" --user "$DEMO_USER" --remember --ignore-stdin \
  <"$W/secrets" >"$W/demo-agent.out" 2>"$W/demo-agent.err" &
DEMO_PID=$!
started $DEMO_PID
wait_for_line "the demo agent is ready" "$W/demo-agent.out" '^READY' "$DEMO_PID"
rm -f "$W/secrets"
LOADED=$(grep -c '^LOADED ' "$W/demo-agent.out")
sign_everywhere "demo agent"
kill -TERM "$DEMO_PID"
wait "$DEMO_PID" || fail "the demo agent did not stop cleanly"
[[ -z $(zentrika-keytool list) ]] || fail "the store still holds bound certificates after the demo agent stopped"

# ---- The installed agent, started as the desktop session starts it.
Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp -noreset 9>"$W/display" >"$W/xvfb.log" 2>&1 &
started $!
wait_until "Xvfb reports its display" grep -q '^[0-9]' "$W/display"
export DISPLAY=:$(head -n1 "$W/display")
openbox --sm-disable >"$W/openbox.log" 2>&1 &
started $!
wait_until "openbox runs" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
COMMAND=$(sed -n 's/^Exec=//p' "$AUTOSTART")
$COMMAND >"$W/client.out" 2>"$W/client.err" &
CLIENT_PID=$!
started $CLIENT_PID
wait_for_line "zentrika-client starts" "$W/client.out" "^zentrika-client $CLIENT_PID\$" "$CLIENT_PID"
[[ $(readlink "/proc/$CLIENT_PID/exe") == /usr/bin/zentrika-client ]] || fail "the running agent is not the installed one"
wait_until "zentrika-client loaded the remembered certificates by itself" \
  sh -c 'kill -0 '"$CLIENT_PID"' && [ "$(zentrika-keytool list | wc -l)" -eq '"$LOADED"' ]'
kill -0 "$CLIENT_PID" || fail "zentrika-client ended"
sign_everywhere "installed zentrika-client"
# A second start only raises the running agent.
zentrika-client >"$W/second.out" 2>"$W/second.err" || fail "a second start failed"
kill -0 "$CLIENT_PID" || fail "the second start ended the running agent"
kill -TERM "$CLIENT_PID"
wait "$CLIENT_PID" || fail "zentrika-client did not end cleanly on SIGTERM"
[[ -z $(zentrika-keytool list) ]] || fail "the store still holds bound certificates after zentrika-client ended"
say "the installed zentrika-client restored the session from $SETTINGS's address and served $LOADED certificates without a click"
# The installed agent listed the installed module in the user's NSS database, where Chromium
# and the NSS tools look, with no step of the user's (it ends only after that work is done).
modutil -dbdir "sql:$HOME/.pki/nssdb" -list >"$W/nssdb.txt" 2>&1 || fail "the user's NSS database does not open: $(cat "$W/nssdb.txt")"
[[ $(grep -c "library name: $MODULE\$" "$W/nssdb.txt") -eq 1 ]] ||
  fail "the installed module is not listed once in ~/.pki/nssdb: $(cat "$W/nssdb.txt")"
say "the installed zentrika-client listed $MODULE in ~/.pki/nssdb"

# ---- Purge: nothing of the packages stays.
find "$HOME" -mindepth 1 -print | sort >"$W/home-before-purge.txt"
apt_get purge "${PACKAGES[@]}" >"$W/purge.log" 2>&1 || fail "purging"
INSTALLED=0
for p in "${PACKAGES[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed\|config-files'; then
    fail "$p is still known to dpkg after purge"
  fi
done
ours_on_system >"$W/after.txt"
diff -u "$W/before.txt" "$W/after.txt" >"$W/left.txt" || fail "purge left files behind: $(cat "$W/left.txt")"
p11-kit list-modules 2>/dev/null | grep -q '^module: zentrika$\|^zentrika:' && fail "p11-kit still lists the module after purge"
find "$HOME" -mindepth 1 -print | sort >"$W/home-after-purge.txt"
cmp -s "$W/home-before-purge.txt" "$W/home-after-purge.txt" || fail "purge changed the user's folders"
# What is left in the user's folders is what the user's agent made: its data folder, the
# certificate store, the data protection key, the NSS database it listed the module in (the
# user's own, as a browser's would be; purge never touches a home folder) and the desktop's
# own caches.
unexpected=$(grep -v -e "^$XDG_DATA_HOME/Zentrika\(/.*\)\?\$" -e "^$XDG_DATA_HOME/zentrika-certstore\(/.*\)\?\$" \
  -e "^$HOME/.pki\(/.*\)\?\$" \
  -e "^$XDG_CONFIG_HOME/zentrika\(/.*\)\?\$" -e "^$XDG_DATA_HOME\$" -e "^$HOME/.local\$" \
  -e "^$XDG_CONFIG_HOME\(/openbox\(/.*\)\?\)\?\$" -e "^$HOME/.cache\(/.*\)\?\$" "$W/home-after-purge.txt" || true)
[[ -z $unexpected ]] || fail "unexpected files in the user's folders: $unexpected"
say "purge left nothing under /usr and /etc, and the user's folders hold only the user's agent data"
