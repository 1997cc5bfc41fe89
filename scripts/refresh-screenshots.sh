#!/usr/bin/env bash
# Refreshes the README's pictures in docs/screenshots: builds the release tree, drives the
# agent's window under a private virtual display (the main window tests) and, when every step
# passed, copies the pictures the README shows. The only command that writes them; review the
# result with `git diff --stat docs/screenshots` and look at the images before committing.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default
cmake --build --preset default -j "$(nproc)" --target ui_main_window_tests
BUILD=$PWD/build/default
SHOTS=$BUILD/readme-screenshots
rm -rf "$SHOTS"
mkdir -p "$SHOTS"
ZENTRIKA_SCREENSHOT_DIR=$SHOTS "$BUILD/tests/ui/ui_main_window_tests"
mkdir -p docs/screenshots
for shot in main_window_first_activation main_window_wrong_password main_window_master_password \
            main_window_certificate_selection main_window_certificates_loaded \
            main_window_loaded_certificates main_window_in_tray main_window_activity; do
  cp "$SHOTS/$shot.png" docs/screenshots/
done
echo "docs/screenshots refreshed from $SHOTS"
