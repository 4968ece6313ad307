#!/bin/sh
# `cmake --install` puts the binary, the udev rule, the desktop entry, the icon, the AppStream
# metainfo, the manual page, the bash completion and the licence, changelog and README in their standard
# places under the prefix, and nothing else; the entry, the icon and the pages are usable.
# With CTL=1 (qx14ctl is part of the build) qx14ctl's binary, page and completion are expected too.
#   install_test.sh BUILD SOURCE CTL
set -eu

BUILD=$1
SRC=$2
CTL=$3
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
.$prefix/share/metainfo/io.github.qx14flash.metainfo.xml
.$prefix/share/bash-completion/completions/qx14flash
.$prefix/share/man/man1/qx14flash.1.gz
.$prefix/share/doc/qx14flash/copyright
.$prefix/share/doc/qx14flash/changelog.Debian.gz
.$prefix/share/doc/qx14flash/README.md.gz
.$prefix/share/lintian/overrides/qx14flash
LIST
  if [ "$CTL" = 1 ]; then
    cat >>"$WORK/want" <<LIST
.$prefix/bin/qx14ctl
.$prefix/share/bash-completion/completions/qx14ctl
.$prefix/share/man/man1/qx14ctl.1.gz
LIST
  fi
  sort -o "$WORK/want" "$WORK/want"
  diff -u "$WORK/want" "$WORK/got" || fail "installed files under $prefix differ from the list above"

  [ -x "$dest$prefix/bin/qx14flash" ] || fail "$prefix/bin/qx14flash is not executable"
  cmp "$SRC/packaging/70-qx14.rules" "$dest$prefix/lib/udev/rules.d/70-qx14.rules" || fail "rule differs"
  for f in $(cd "$dest$prefix" && find . -type f ! -path ./bin/\*); do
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

# The manual pages: gzip without a name or time stamp in the header (same bytes from the same
# source), and man renders them without a warning.
for page in "$dest"/usr/share/man/man1/*.1.gz; do
  gzip -t "$page" || fail "$page is not a valid gzip file"
  # Header bytes 3 to 7: the flags (no file name) and the modification time (none).
  [ "$(od -An -tx1 -j3 -N5 "$page" | tr -d ' ')" = 0000000000 ] || fail "$page carries a name or time stamp"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$WORK/page.txt" 2>"$WORK/page.err" ||
    fail "man -l $page"
  [ ! -s "$WORK/page.err" ] || { cat "$WORK/page.err" >&2; fail "man warns about $page"; }
  name=$(basename "$page" .1.gz)
  if ! grep -q "^NAME" "$WORK/page.txt" || ! grep -q "^ *$name - " "$WORK/page.txt"; then
    fail "$page has no NAME section for $name"
  fi
done
zcat "$dest/usr/share/doc/qx14flash/changelog.Debian.gz" | cmp - "$SRC/packaging/debian/changelog" ||
  fail "the installed changelog differs from packaging/debian/changelog"
zcat "$dest/usr/share/doc/qx14flash/README.md.gz" | cmp - "$SRC/README.md" || fail "the installed README differs from README.md"

echo "install: ok"
