#!/usr/bin/env bash
# The main job: installs what is missing and builds every deliverable and tool (release build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
echo "Built: build/default (the desktop agent's window is not part of this build yet)."
