#!/usr/bin/env bash
# The main job: installs what is missing, builds every deliverable and tool (release build) and
# runs the end-to-end demo: an application signs and decrypts through the provider with keys
# the agent unwraps from the certificate service simulator's data.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ZENTRIKA_BUILD_DIR="$PWD/build/default" scripts/demo.sh
