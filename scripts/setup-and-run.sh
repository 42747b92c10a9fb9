#!/usr/bin/env bash
# Installs the Debian packages that building and running need, builds the two
# deliverables (veltane-standalone and build/apps/veltane-clap.clap; neither
# the tests nor the benchmarks) and starts veltane-standalone.
# VELTANE_JOBS sets the build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
veltane_install_packages .ci/packages.txt
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTANE_TESTS=OFF -DVELTANE_BENCH=OFF
cmake --build build -j "$VELTANE_JOBS" --target veltane-standalone veltane-clap
exec ./build/apps/veltane-standalone "$@"
