#!/usr/bin/env bash
# The main job: installs what is missing, builds every deliverable and tool (release build) and
# shows the real agent working.
#
#   With a display (and not in CI): starts the certificate service simulator and opens the
#   desktop agent zentrika-client pointed at it (its settings, store and runtime files in a
#   private folder), and prints the demo credentials to type. Ends when the agent is closed.
#   Without one (or with --headless, or CI set): drives the agent's window under a private
#   virtual display through sign-in, master password, selection and loading, signs and decrypts
#   through the provider while the window serves (checked with openssl), saves the screenshots
#   under the build folder (build/default/run-screenshots), prints "N passed, N failed", then
#   runs the headless end-to-end demo (scripts/demo.sh). It changes no tracked file: the
#   README's pictures are refreshed by scripts/refresh-screenshots.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
HEADLESS=0
if [[ ${1:-} == --headless || -n ${CI:-} || ( -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ) ]]; then HEADLESS=1; fi

scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
BUILD=$ROOT/build/default

if [[ $HEADLESS == 0 ]]; then
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/zentrika-run.XXXXXX")
  chmod 0700 "$WORK"
  SERVICE_PID=
  cleanup() {
    [[ -n $SERVICE_PID ]] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
    rm -rf "$WORK"
  }
  trap cleanup EXIT
  "$BUILD/tools/demo-service/zentrika-demo-service" --port 0 >"$WORK/service.out" 2>"$WORK/service.err" &
  SERVICE_PID=$!
  for _ in $(seq 1 300); do
    grep -q '^LISTENING ' "$WORK/service.out" 2>/dev/null && break
    kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$WORK/service.err" >&2; exit 1; }
    sleep 0.1
  done
  LISTENING=$(grep -m1 '^LISTENING ' "$WORK/service.out") || { echo "run: the simulator did not start" >&2; exit 1; }
  API="http://${LISTENING#LISTENING }"
  # The agent's settings, store and sockets in a private folder: the user's own agent (if any)
  # is left alone.
  export XDG_DATA_HOME=$WORK/data XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/config
  mkdir -p -m 0700 "$XDG_DATA_HOME/Zentrika" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/zentrika"
  printf '{"DefaultApiBaseUrl": "%s"}\n' "$API" >"$XDG_DATA_HOME/Zentrika/clientsettings.json"
  printf 'Zentrika Key Storage Provider=%s\n' "$BUILD/ksp/libzentrika-ksp.so" >"$XDG_CONFIG_HOME/zentrika/providers.conf"
  read_listing() {
    awk -v user=ana.garcia -v field="$1" '
      $1 == user { inside = 1; next }
      inside && /^  [^ ]/ { inside = 0 }
      inside && index($0, "    " field ": ") == 1 { print substr($0, length(field) + 7); exit }
    ' "$WORK/service.out"
  }
  cat <<TEXT

Zentrika Client is opening, pointed at the simulator at $API.
Sign in with:
  Usuario:             ana.garcia
  Contraseña:          $(read_listing password)
  Contraseña maestra:  $(read_listing "master password")
Then "Cargar certificados", pick a company's certificates and "Cargar". While the agent runs,
another terminal can sign through the provider:
  XDG_DATA_HOME=$XDG_DATA_HOME XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR XDG_CONFIG_HOME=$XDG_CONFIG_HOME \\
    $BUILD/tools/keytool/zentrika-keytool list
Close the window to end.

TEXT
  "$BUILD/agent/zentrika-client"
  exit 0
fi

# ---- Headless: the window driven under a private virtual display
SHOTS=$BUILD/run-screenshots
rm -rf "$SHOTS"
mkdir -p "$SHOTS"
REPORT=$BUILD/run-window-report.xml
echo "Driving the agent's window under a private virtual display (screenshots: $SHOTS)"
set +e
ZENTRIKA_SCREENSHOT_DIR=$SHOTS "$BUILD/tests/ui/ui_main_window_tests" --gtest_output="xml:$REPORT"
WINDOW_STATUS=$?
set -e
TOTAL=0 FAILED=0
if [[ -f $REPORT ]]; then
  TOTAL=$(grep -o -m1 '<testsuites tests="[0-9]*"' "$REPORT" | grep -o '[0-9]*')
  FAILED=$(grep -o -m1 '<testsuites tests="[0-9]*" failures="[0-9]*"' "$REPORT" | grep -o 'failures="[0-9]*"' | grep -o '[0-9]*')
fi
[[ $WINDOW_STATUS == 0 || $FAILED != 0 ]] || FAILED=1  # a crash is a failure even without a report
echo "Screenshots of the window: $SHOTS"
echo "$((TOTAL - FAILED)) passed, $FAILED failed"

ZENTRIKA_BUILD_DIR="$BUILD" scripts/demo.sh
[[ $FAILED == 0 ]]
