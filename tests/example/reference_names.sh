#!/usr/bin/env bash
# docs/reference.md names every callback code and every slot of the public header.
set -euo pipefail
root=${1:-$(dirname "$0")/../..}
header=$root/include/tessaly_ctp.h
reference=$root/docs/reference.md
names=$( (grep -oE '\bMSG_[A-Z0-9_]+ = [0-9]+' "$header" | cut -d' ' -f1
  grep -oE 'virtual [^(]*\b[A-Za-z0-9]+\(' "$header" | grep -oE '[A-Za-z0-9]+\($' | tr -d '(') | sort -u)
[ -n "$names" ] || { echo "no names found in $header"; exit 1; }
missing=0
for name in $names; do
  if ! grep -q "\`$name\`" "$reference"; then
    echo "docs/reference.md does not name $name"
    missing=1
  fi
done
exit $missing
