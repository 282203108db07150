#!/usr/bin/env bash
# Runs the installer once on a fresh demo sysroot and shows what it left:
# its log and its registry.
set -euo pipefail
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
SYSROOT=$(mktemp -d /tmp/velmars-demo-XXXXXX)
export VELMARS_SYSROOT="$SYSROOT"
echo "demo sysroot: $SYSROOT"
"$BUILD/src/PlayHarborInstaller.exe" --install-mode 2 || echo "installer exit code: $?"
echo "--- product log"
find "$SYSROOT" -name 'velmars_install.log' -exec cat {} \;
if [ -x "$BUILD/src/platform/tools/regtool" ]; then
  echo "--- registry"
  "$BUILD/src/platform/tools/regtool" export || true
fi
echo "--- run it again by hand: VELMARS_SYSROOT=$SYSROOT $BUILD/src/PlayHarborInstaller.exe"
