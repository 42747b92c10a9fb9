#!/usr/bin/env bash
# Builds everything and runs the whole test suite (display tests under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="$(nproc)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
if command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir build --output-on-failure -j "$JOBS"
else
  ctest --test-dir build --output-on-failure -j "$JOBS"
fi
