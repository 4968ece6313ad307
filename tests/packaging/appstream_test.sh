#!/bin/sh
# The AppStream metainfo passes appstreamcli's validation, offline. Exits 77 (skipped) when
# appstreamcli is not installed.
#   appstream_test.sh METAINFO
set -eu

command -v appstreamcli >/dev/null 2>&1 || { echo "appstreamcli is not installed: skipped"; exit 77; }
appstreamcli validate --no-net "$1"
