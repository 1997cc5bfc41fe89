#!/usr/bin/env bash
# The road of one signature, end to end. Starts the certificate service simulator and the demo
# agent, then uses zentrika-keytool as an ordinary application would: it lists the certificates
# bound to the provider, signs (SHA-256/384/512) and decrypts (PKCS#1 v1.5 and OAEP-SHA1) with
# each, and checks every result with openssl against the certificate. Prints a short report and
# stops everything on exit.
#
# Usage: scripts/demo.sh
#   ZENTRIKA_BUILD_DIR=<dir>  use this existing build (nothing is built); otherwise the default
#                             preset is configured when needed and the demo's targets are built.
#   ZENTRIKA_DEMO_KEEP=1      keep the demo's private folder (logs, files) after the run.
# Everything runs in a private temporary folder (its own HOME, certificate store, runtime folder
# and pipe), so the demo never touches your store or a running agent.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)

# ---- Build

if [[ -n ${ZENTRIKA_BUILD_DIR:-} ]]; then
  BUILD_DIR=$(cd "$ZENTRIKA_BUILD_DIR" && pwd)
else
  BUILD_DIR=$ROOT/build/default
  if [[ ! -f $BUILD_DIR/CMakeCache.txt ]]; then
    (cd "$ROOT" && cmake --preset default)
  fi
  (cd "$ROOT" && cmake --build --preset default -j "$(nproc)" \
    --target zentrika-demo-service zentrika-demo-agent zentrika-keytool zentrika_ksp)
fi

find_program() {
  local expected=$BUILD_DIR/$1/$2
  if [[ -x $expected ]]; then echo "$expected"; return; fi
  local found
  found=$(find "$BUILD_DIR" -name "$2" -type f -perm -u+x -print -quit)
  [[ -n $found ]] || { echo "demo: $2 is not built in $BUILD_DIR" >&2; exit 1; }
  echo "$found"
}
SERVICE=$(find_program tools/demo-service zentrika-demo-service)
AGENT=$(find_program tools/demo-agent zentrika-demo-agent)
KEYTOOL=$(find_program tools/keytool zentrika-keytool)

# ---- A private environment

DEMO=$(mktemp -d /tmp/zdemo-XXXXXX)
export HOME=$DEMO/home XDG_CONFIG_HOME=$DEMO/config XDG_DATA_HOME=$DEMO/data \
  XDG_RUNTIME_DIR=$DEMO/run LOCALAPPDATA=$DEMO/local
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$LOCALAPPDATA" "$DEMO/work"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset ZENTRIKA_PROVIDERS_FILE  # the key tool finds the build's own registration beside it
WORK=$DEMO/work

SERVICE_PID=""
AGENT_PID=""
cleanup() {
  local status=$?
  set +e
  if [[ -n $AGENT_PID ]] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -TERM "$AGENT_PID"
    wait "$AGENT_PID" 2>/dev/null
  fi
  if [[ -n $SERVICE_PID ]] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    kill -TERM "$SERVICE_PID"
    wait "$SERVICE_PID" 2>/dev/null
  fi
  if [[ ${ZENTRIKA_DEMO_KEEP:-0} == 1 ]]; then
    echo "demo: files kept in $DEMO"
  else
    rm -rf "$DEMO"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "demo: $*" >&2; exit 1; }

# Waits (up to 120 s) until the file holds a line starting with $2; prints that line.
wait_for_line() {
  local file=$1 prefix=$2 pid=$3
  for _ in $(seq 1 1200); do
    local line
    line=$(grep -m1 "^$prefix" "$file" 2>/dev/null || true)
    if [[ -n $line ]]; then echo "$line"; return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# ---- The certificate service simulator, on a port the system picks

"$SERVICE" --port 0 >"$WORK/service.out" 2>"$WORK/service.err" &
SERVICE_PID=$!
LISTENING=$(wait_for_line "$WORK/service.out" "LISTENING " "$SERVICE_PID") ||
  fail "the simulator did not start: $(cat "$WORK/service.err")"
API="http://${LISTENING#LISTENING }"

# The demo user and passwords, from the simulator's listing.
DEMO_USER=ana.garcia
read_listing() {
  awk -v user="$DEMO_USER" -v field="$1" '
    $1 == user { inside = 1; next }
    inside && /^  [^ ]/ { inside = 0 }
    inside && index($0, "    " field ": ") == 1 { print substr($0, length(field) + 7); exit }
  ' "$WORK/service.out"
}
PASSWORD=$(read_listing "password")
MASTER_PASSWORD=$(read_listing "master password")
[[ -n $PASSWORD && -n $MASTER_PASSWORD ]] || fail "the simulator's listing has no passwords for $DEMO_USER"

# ---- The demo agent: passwords on standard input (never on its command line)

mkfifo -m 0600 "$WORK/agent.in"
"$AGENT" --api "$API" --user "$DEMO_USER" <"$WORK/agent.in" >"$WORK/agent.out" 2>"$WORK/agent.err" &
AGENT_PID=$!
exec {AGENT_IN}>"$WORK/agent.in"
printf '%s\n%s\n' "$PASSWORD" "$MASTER_PASSWORD" >&"$AGENT_IN"
unset PASSWORD MASTER_PASSWORD
wait_for_line "$WORK/agent.out" "READY" "$AGENT_PID" >/dev/null ||
  fail "the demo agent did not get ready: $(cat "$WORK/agent.err")"

# ---- An application at work: the key tool, a separate process per operation

"$KEYTOOL" list >"$WORK/list.txt"
mapfile -t LISTED <"$WORK/list.txt"
[[ ${#LISTED[@]} -gt 0 ]] || fail "the key tool lists no certificate bound to the provider"

printf 'Zentrika end-to-end demo %s\n' "$(date -u +%FT%TZ)" >"$WORK/message.txt"
printf 'secreto de prueba %s' "$RANDOM$RANDOM" >"$WORK/plain.txt"

PASSED=0
FAILED=0
check() {  # check <label> <command...>: runs the command quietly, records the outcome
  local label=$1
  shift
  if "$@" >>"$WORK/checks.log" 2>&1; then
    RESULTS+=("ok  $label")
    PASSED=$((PASSED + 1))
  else
    RESULTS+=("FAIL $label")
    FAILED=$((FAILED + 1))
  fi
}

sign_and_verify() {  # <thumbprint> <hash>
  local t=$1 hash=$2
  "$KEYTOOL" sign --thumbprint "$t" --in "$WORK/message.txt" --hash "$hash" \
    --out "$WORK/$t.$hash.sig" &&
    openssl dgst "-$hash" -verify "$WORK/$t.pub.pem" -signature "$WORK/$t.$hash.sig" \
      "$WORK/message.txt"
}

encrypt_and_decrypt() {  # <thumbprint> <pkcs1|oaep-sha1>
  local t=$1 padding=$2 options=()
  [[ $padding == oaep-sha1 ]] &&
    options=(-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1)
  openssl pkeyutl -encrypt -certin -inkey "$WORK/$t.cert.pem" "${options[@]}" \
    -in "$WORK/plain.txt" -out "$WORK/$t.$padding.enc" &&
    "$KEYTOOL" decrypt --thumbprint "$t" --in "$WORK/$t.$padding.enc" --padding "$padding" \
      --out "$WORK/$t.$padding.dec" &&
    cmp -s "$WORK/plain.txt" "$WORK/$t.$padding.dec"
}

same_public_key() {  # <thumbprint>: the provider's exported key is the certificate's key
  local t=$1
  "$KEYTOOL" export-public --thumbprint "$t" --out "$WORK/$t.provider.pem" &&
    cmp -s "$WORK/$t.pub.pem" "$WORK/$t.provider.pem"
}

REPORT=()
for entry in "${LISTED[@]}"; do
  IFS=$'\t' read -r thumbprint keyname provider subject <<<"$entry"
  RESULTS=()
  "$KEYTOOL" export-certificate --thumbprint "$thumbprint" --out "$WORK/$thumbprint.cert.pem"
  openssl x509 -in "$WORK/$thumbprint.cert.pem" -pubkey -noout >"$WORK/$thumbprint.pub.pem"
  check "public key" same_public_key "$thumbprint"
  for hash in sha256 sha384 sha512; do
    check "sign $hash" sign_and_verify "$thumbprint" "$hash"
  done
  for padding in pkcs1 oaep-sha1; do
    check "decrypt $padding" encrypt_and_decrypt "$thumbprint" "$padding"
  done
  REPORT+=("$subject")
  REPORT+=("    key name $keyname, provider \"$provider\", thumbprint $thumbprint")
  REPORT+=("    $(IFS=,; echo "${RESULTS[*]}" | sed 's/,/ | /g')")
done

# ---- The agent closes: bound certificates leave the store, the key tool finds nothing

exec {AGENT_IN}>&-
wait "$AGENT_PID" && AGENT_STATUS=0 || AGENT_STATUS=$?
AGENT_PID=""
STOPPED=$(grep -m1 '^STOPPED' "$WORK/agent.out" || true)
first=${LISTED[0]%%$'\t'*}
if [[ $AGENT_STATUS -eq 0 && -z $("$KEYTOOL" list) ]] &&
  ! "$KEYTOOL" sign --thumbprint "$first" --in "$WORK/message.txt" --out "$WORK/late.sig" \
    2>>"$WORK/checks.log"; then
  AFTER="ok  agent stopped (${STOPPED:-no STOPPED line}); the store holds no bound certificate"
  PASSED=$((PASSED + 1))
else
  AFTER="FAIL agent stop (status $AGENT_STATUS, ${STOPPED:-no STOPPED line}) or store not emptied"
  FAILED=$((FAILED + 1))
fi

# ---- Report

echo
echo "Zentrika end-to-end demo"
echo "  service  $API (simulator), user $DEMO_USER"
echo "  agent    $(basename "$AGENT"), ${#LISTED[@]} certificates loaded and bound"
echo "  app      $(basename "$KEYTOOL") (one process per operation), checked with $(openssl version | cut -d' ' -f1-2)"
echo
for line in "${REPORT[@]}"; do echo "  $line"; done
echo
echo "  $AFTER"
echo
echo "Result: $PASSED checks passed, $FAILED failed."
if [[ $FAILED -ne 0 ]]; then
  echo "Details of the failed checks:" >&2
  cat "$WORK/checks.log" >&2
  exit 1
fi
