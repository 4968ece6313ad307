#!/bin/sh
# `cmake --install` puts the binary, the udev rule, the desktop entry and the icon in their
# standard places under the prefix, and nothing else; the entry and the icon are usable.
#   install_test.sh BUILD SOURCE
set -eu

BUILD=$1
SRC=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Each prefix, with the files expected under it. udev reads /usr/lib/udev/rules.d and
# /usr/local/lib/udev/rules.d alike.
for prefix in /usr /usr/local; do
  dest="$WORK/dest$(echo "$prefix" | tr / _)"
  DESTDIR="$dest" cmake --install "$BUILD" --prefix "$prefix" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log" >&2; fail "cmake --install --prefix $prefix"; }

  (cd "$dest" && find . -type f | sort) >"$WORK/got"
  cat >"$WORK/want" <<LIST
.$prefix/bin/qx14flash
.$prefix/lib/udev/rules.d/70-qx14.rules
.$prefix/share/applications/qx14flash.desktop
.$prefix/share/icons/hicolor/scalable/apps/qx14flash.svg
LIST
  sort -o "$WORK/want" "$WORK/want"
  diff -u "$WORK/want" "$WORK/got" || fail "installed files under $prefix differ from the list above"

  [ -x "$dest$prefix/bin/qx14flash" ] || fail "$prefix/bin/qx14flash is not executable"
  cmp "$SRC/packaging/70-qx14.rules" "$dest$prefix/lib/udev/rules.d/70-qx14.rules" || fail "rule differs"
  for f in lib/udev/rules.d/70-qx14.rules share/applications/qx14flash.desktop \
           share/icons/hicolor/scalable/apps/qx14flash.svg; do
    mode=$(stat -c %a "$dest$prefix/$f")
    [ "$mode" = 644 ] || fail "$prefix/$f has mode $mode, not 644"
  done
done

dest="$WORK/dest_usr"
desktop-file-validate "$dest/usr/share/applications/qx14flash.desktop" || fail "desktop-file-validate"

# The icon renders, and at menu sizes it is not empty.
for size in 16 48 256; do
  rsvg-convert -w "$size" -h "$size" "$dest/usr/share/icons/hicolor/scalable/apps/qx14flash.svg" \
    -o "$WORK/icon$size.png" || fail "rsvg-convert at $size"
  got=$(identify -format '%wx%h' "$WORK/icon$size.png")
  [ "$got" = "${size}x${size}" ] || fail "icon rendered at $got, not ${size}x${size}"
  opaque=$(convert "$WORK/icon$size.png" -alpha extract -threshold 50% -format '%[fx:mean]' info:)
  awk -v m="$opaque" 'BEGIN { exit !(m > 0.2) }' || fail "icon at $size is nearly empty (coverage $opaque)"
done

echo "install: ok"
