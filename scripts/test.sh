#!/usr/bin/env bash
# Installs what the tests need besides the build's packages, builds everything
# the suite runs (both deliverables and every test program) and runs the whole
# suite (display tests under Xvfb). VELTANE_JOBS sets the parallelism of the
# build and of the test run (default: every core); VELTANE_BENCH=ON builds the
# benchmarks too.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
veltane_install_packages .ci/packages.txt .ci/packages-test.txt
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTANE_TESTS=ON \
      "-DVELTANE_BENCH=${VELTANE_BENCH:-OFF}"
cmake --build build -j "$VELTANE_JOBS"
echo "== built after $SECONDS s"
# -noreset: an X server resets when its last client leaves, and a test that
# connects during the reset is turned away; with tests coming and going on a
# busy machine that happens.
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --test-dir build --output-on-failure -j "$VELTANE_JOBS"
