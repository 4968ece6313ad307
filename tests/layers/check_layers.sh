#!/bin/sh
# Checks the #include lines of the program's folders against the layers they may use: each layer
# includes only itself and what lies below it. Usage: check_layers.sh SOURCE_ROOT
# Prints every include that points up or sideways and exits 1 if there was one.
set -eu

root=${1:?usage: check_layers.sh SOURCE_ROOT}

# folder: the folders its files may include from (its own always).
allowed() {
  case $1 in
    platform) echo "platform" ;;
    firmware) echo "firmware platform" ;;
    device) echo "device platform" ;;
    service) echo "service device firmware platform" ;;
    ui) echo "ui service device firmware platform" ;;
    app) echo "app ui service device firmware platform" ;;
    ctl) echo "ctl app service device firmware platform sim" ;;
    sim/demo) echo "sim app ui service device firmware platform" ;;
    sim) echo "sim device firmware platform" ;;
  esac
}

layers="platform firmware device service ui app ctl sim"
known="$layers tests bench"
bad=0

for layer in $layers; do
  [ -d "$root/$layer" ] || continue
  files=$(find "$root/$layer" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
  for file in $files; do
    rel=${file#"$root"/}
    case $rel in
      sim/demo/*) ok=$(allowed sim/demo) ;;
      *) ok=$(allowed "$layer") ;;
    esac
    includes=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"/]*\)\/.*/\1/p' "$file" | sort -u)
    for target in $includes; do
      case " $known " in
        *" $target "*) ;;
        *) continue ;;  # not one of the program's folders
      esac
      case " $ok " in
        *" $target "*) ;;
        *)
          echo "$rel includes from $target/, which $layer/ may not use"
          bad=1
          ;;
      esac
    done
  done
done

exit $bad
