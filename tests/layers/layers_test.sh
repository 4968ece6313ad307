#!/bin/sh
# The layer check passes on the source tree and catches an include that points up, in a copy made
# for each case.
set -eu

check=${1:?usage: layers_test.sh CHECK_SCRIPT SOURCE_ROOT}
src=${2:?usage: layers_test.sh CHECK_SCRIPT SOURCE_ROOT}
fail=0

if ! out=$(sh "$check" "$src"); then
  echo "FAIL: the source tree breaks the layers:"
  echo "$out"
  fail=1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# file | include | expected result (ok: passes, up: reported)
cases='device/transaction.cpp|service/front_end.h|up
device/instrument_link.h|service/instrument_session.h|up
device/transaction.cpp|ui/tmform.h|up
service/poll.cpp|ui/tmform.h|up
service/poll.cpp|app/startup.h|up
service/instrument_session.h|ctl/console.h|up
platform/port.cpp|device/hid_backend.h|up
sim/sim_backend.cpp|ui/tmform.h|up
sim/sim_backend.cpp|service/update.h|up
firmware/image_store.cpp|device/commands.h|up
sim/demo/demo.cpp|ui/tmform.h|ok
service/poll.cpp|device/instrument_link.h|ok
service/front_end.h|platform/precise_timer.h|ok
ui/tmform.cpp|service/front_end.h|ok
ctl/console.h|service/front_end.h|ok
device/linux/linux_backend.cpp|device/hid_backend.h|ok
app/startup.cpp|tests/support/fake_panel.h|up
device/transaction.cpp|QString|ok'

echo "$cases" | while IFS='|' read -r file include expected; do
  case_root=$tmp/case
  rm -rf "$case_root"
  mkdir -p "$case_root/$(dirname "$file")"
  printf '#include "%s"\n' "$include" >"$case_root/$file"
  if sh "$check" "$case_root" >/dev/null; then got=ok; else got=up; fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $file including \"$include\": expected $expected, got $got"
    echo x >"$tmp/failed"
  else
    echo "ok: $file including \"$include\" -> $got"
  fi
done

[ -e "$tmp/failed" ] && fail=1
exit $fail
