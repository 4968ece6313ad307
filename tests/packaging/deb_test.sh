#!/bin/sh
# The Debian package as CPack builds it: name, version, dependencies, contents, maintainer
# scripts, and that the packaged binary starts. It is installed with apt, started from /usr/bin
# and purged again only where that cannot surprise anyone: in CI (CI=true), as root, with the
# variable that the CTest registration sets, and when no qx14flash package is installed already.
# Elsewhere apt only simulates the installation.
# With CTL=1 (qx14ctl is part of the build) qx14ctl's binary, page and completion are expected too.
#   deb_test.sh BUILD SOURCE CTL
set -eu

BUILD=$(cd "$1" && pwd)
SRC=$2
CTL=$3
WORK=$(mktemp -d)
INSTALLED=
cleanup() {
  if [ -n "$INSTALLED" ]; then
    apt-get purge -y -qq qx14flash >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Starts a binary of the tool without a display and checks it is still running after a while. The
# tool's instance guard keeps its lock in /run/user/<uid> (or the home of the password database),
# whatever the environment says: the binary runs on a /run/user of its own, in a mount namespace
# of its own, so that the test leaves nothing in the user's and meets no window of the user's.
# Without such a namespace (unshare refused) the start is not checked.
if [ "$(id -u)" = 0 ]; then
  PRIVATE_RUN="unshare --mount"
else
  PRIVATE_RUN="unshare --map-root-user --mount"
fi
# shellcheck disable=SC2016 # expanded by the inner shell
PRIVATE_RUN_USER='mount -t tmpfs -o mode=755 tmpfs /run/user && mkdir -m 700 "/run/user/$(id -u)" && exec "$@"'
starts() {
  mkdir -p "$WORK/home"
  # shellcheck disable=SC2086 # PRIVATE_RUN is the command and its options
  if ! $PRIVATE_RUN sh -c "$PRIVATE_RUN_USER" sh true 2>"$WORK/unshare.log"; then
    echo "deb: $1 not started: no mount namespace of its own for /run/user ($(cat "$WORK/unshare.log"))"
    return
  fi
  rc=0
  # shellcheck disable=SC2086
  HOME="$WORK/home" QT_QPA_PLATFORM=offscreen timeout 5 $PRIVATE_RUN sh -c "$PRIVATE_RUN_USER" sh "$1" \
    >"$WORK/run.log" 2>&1 || rc=$?
  [ "$rc" = 124 ] || { cat "$WORK/run.log" >&2; fail "$1 ended with $rc instead of running until stopped"; }
}

cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1 ||
  { cat "$WORK/cpack.log" >&2; fail "cpack"; }
set -- "$WORK"/out/qx14flash_*.deb
if [ $# != 1 ] || [ ! -f "$1" ]; then
  fail "expected one qx14flash_*.deb, got: $*"
fi
DEB=$1

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[ "$(basename "$DEB")" = "qx14flash_${version}-1_${arch}.deb" ] || fail "file name $(basename "$DEB")"

field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = qx14flash ] || fail "Package: $(field Package)"
[ "$(field Version)" = "${version}-1" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = electronics ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"

# The shared libraries the binary links, found by dpkg-shlibdeps, each with a minimum version.
depends=$(field Depends)
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libhidapi-hidraw0 libudev1 libsqlite3-0; do
  echo "$depends" | tr ',' '\n' | sed 's/^ *//' | grep -Fq "$lib (>= " || fail "Depends lacks $lib: $depends"
done
if echo "$depends" | tr ',' '\n' | grep -Eq '^ *[a-z0-9.+-]+-dev( |$)'; then
  fail "Depends names a development package: $depends"
fi

# Contents: exactly these files, root-owned, with their modes.
dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$WORK/got"
cat >"$WORK/want" <<'LIST'
-rwxr-xr-x root/root ./usr/bin/qx14flash
-rw-r--r-- root/root ./usr/lib/udev/rules.d/70-qx14.rules
-rw-r--r-- root/root ./usr/share/applications/qx14flash.desktop
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/qx14flash.svg
-rw-r--r-- root/root ./usr/share/metainfo/io.github.qx14flash.metainfo.xml
-rw-r--r-- root/root ./usr/share/bash-completion/completions/qx14flash
-rw-r--r-- root/root ./usr/share/man/man1/qx14flash.1.gz
-rw-r--r-- root/root ./usr/share/doc/qx14flash/copyright
-rw-r--r-- root/root ./usr/share/doc/qx14flash/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/qx14flash/README.md.gz
-rw-r--r-- root/root ./usr/share/lintian/overrides/qx14flash
LIST
if [ "$CTL" = 1 ]; then
  cat >>"$WORK/want" <<'LIST'
-rwxr-xr-x root/root ./usr/bin/qx14ctl
-rw-r--r-- root/root ./usr/share/bash-completion/completions/qx14ctl
-rw-r--r-- root/root ./usr/share/man/man1/qx14ctl.1.gz
LIST
fi
sort -o "$WORK/want" "$WORK/want"
diff -u "$WORK/want" "$WORK/got" || fail "package contents differ from the list above"

dpkg-deb -x "$DEB" "$WORK/root"
cmp "$SRC/packaging/70-qx14.rules" "$WORK/root/usr/lib/udev/rules.d/70-qx14.rules" || fail "rule differs"
cmp "$SRC/packaging/qx14flash.desktop" "$WORK/root/usr/share/applications/qx14flash.desktop" || fail "desktop file differs"
cmp "$SRC/packaging/qx14flash.svg" "$WORK/root/usr/share/icons/hicolor/scalable/apps/qx14flash.svg" || fail "icon differs"
cmp "$SRC/packaging/io.github.qx14flash.metainfo.xml" "$WORK/root/usr/share/metainfo/io.github.qx14flash.metainfo.xml" ||
  fail "metainfo differs"
cmp "$SRC/packaging/debian/copyright" "$WORK/root/usr/share/doc/qx14flash/copyright" || fail "copyright differs"
zcat "$WORK/root/usr/share/doc/qx14flash/README.md.gz" | cmp - "$SRC/README.md" || fail "README differs"
file "$WORK/root/usr/bin/qx14flash" | grep -q ', stripped' || fail "the packaged binary is not stripped"
if ldd "$WORK/root/usr/bin/qx14flash" | grep 'not found'; then fail "unresolved libraries"; fi

# Maintainer scripts: executable, valid shell, and harmless where udev does not run.
dpkg-deb -e "$DEB" "$WORK/control"
for s in postinst postrm; do
  [ -f "$WORK/control/$s" ] || fail "no $s"
  [ "$(stat -c %a "$WORK/control/$s")" = 755 ] || fail "$s is not 755"
  sh -n "$WORK/control/$s" || fail "$s is not valid shell"
done

starts "$WORK/root/usr/bin/qx14flash"

apt-get install --simulate --no-download "$DEB" >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log" >&2; fail "apt-get install --simulate"; }
grep -q '^Inst qx14flash ' "$WORK/apt.log" || grep -q '^Conf qx14flash ' "$WORK/apt.log" ||
  { cat "$WORK/apt.log" >&2; fail "apt would not install qx14flash"; }

if [ "${QX14_DEB_TEST_MAY_INSTALL:-}" != 1 ] || [ "${CI:-}" != true ] || [ "$(id -u)" != 0 ]; then
  echo "deb: ok (apt simulated the installation; it installs for real only in CI as root)"
  exit 0
fi
if dpkg-query -W -f='${Status}' qx14flash 2>/dev/null | grep -q 'installed'; then
  echo "deb: ok (a qx14flash package is installed already; left alone)"
  exit 0
fi

INSTALLED=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$DEB" >"$WORK/apt.log" 2>&1 ||
  { cat "$WORK/apt.log" >&2; fail "apt-get install"; }
[ "$(dpkg-query -W -f='${Status}' qx14flash)" = "install ok installed" ] || fail "not installed"
for f in /usr/bin/qx14flash /usr/lib/udev/rules.d/70-qx14.rules /usr/share/applications/qx14flash.desktop \
         /usr/share/icons/hicolor/scalable/apps/qx14flash.svg; do
  [ -f "$f" ] || fail "$f missing after installation"
done
starts /usr/bin/qx14flash

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq qx14flash >"$WORK/apt.log" 2>&1 ||
  { cat "$WORK/apt.log" >&2; fail "apt-get purge"; }
INSTALLED=
for f in /usr/bin/qx14flash /usr/lib/udev/rules.d/70-qx14.rules; do
  [ ! -e "$f" ] || fail "$f left behind after purge"
done
echo "deb: ok (installed with apt, started, purged)"
