#!/bin/sh
# Debian's lintian on the package as CPack builds it: no error and no warning. Exits 77 (skipped)
# when lintian is not installed.
#   lintian_test.sh BUILD
set -eu

command -v lintian >/dev/null 2>&1 || { echo "lintian is not installed: skipped"; exit 77; }

BUILD=$(cd "$1" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1 ||
  { cat "$WORK/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
set -- "$WORK"/out/qx14flash_*.deb
[ $# = 1 ] && [ -f "$1" ] || { echo "FAIL: expected one qx14flash_*.deb, got: $*" >&2; exit 1; }

# Informational tags are printed too, for whoever reads the log; only errors and warnings fail.
# (Not --show-overrides: with it, lintian 2.116 counts the overridden tags towards --fail-on.)
rc=0
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$1" || rc=$?
if [ "$rc" != 0 ]; then
  echo "FAIL: lintian reports errors or warnings (exit status $rc)" >&2
  exit 1
fi
echo "lintian: ok"
