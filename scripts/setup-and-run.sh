#!/usr/bin/env bash
# Installs the Debian packages that building and running need, builds the two
# deliverables (veltane-standalone and build/apps/veltane-clap.clap; neither
# the tests nor the benchmarks) and starts veltane-standalone.
# VELTANE_JOBS sets the build's parallelism (default: every core).
# Run with sudo, only the packages are installed as root: the build and the
# application run as the user who called sudo, so that build/ stays theirs (a
# later `cmake --install build` writes into it) and the application keeps
# their settings, not root's.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
veltane_install_packages .ci/packages.txt
as_user=()
if [ "$(id -u)" = 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    as_user=(runuser -u "$SUDO_USER" --)
    # A build/ that an earlier run made as root goes back to the user.
    if [ -e build ]; then
        chown -R "$SUDO_USER:" build
    fi
fi
"${as_user[@]}" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTANE_TESTS=OFF -DVELTANE_BENCH=OFF
"${as_user[@]}" cmake --build build -j "$VELTANE_JOBS" --target veltane-standalone veltane-clap
exec "${as_user[@]}" ./build/apps/veltane-standalone "$@"
