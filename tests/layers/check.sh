#!/usr/bin/env bash
# The library's folders form a stack: feed/ -> kline/ -> tickstore/ -> core/ -> platform/. A file may
# include headers of its own folder and of the folders below it, never of one above.
set -euo pipefail
root=${1:-$(dirname "$0")/../..}
cd "$root"
stack=(platform core tickstore kline feed)
status=0
for ((level = 0; level < ${#stack[@]}; level++)); do
  folder=${stack[level]}
  for ((above = level + 1; above < ${#stack[@]}; above++)); do
    upper=${stack[above]}
    for header in "$upper"/*.h; do
      [ -e "$header" ] || continue
      name=$(basename "$header")
      if hits=$(grep -n "#include \"$name\"" "$folder"/*.h "$folder"/*.cpp 2>/dev/null); then
        echo "$folder/ reaches up into $upper/ ($name):"
        echo "$hits"
        status=1
      fi
    done
  done
done
exit $status
