#!/usr/bin/env bash
# The README's first C++ block is the example client, byte for byte.
set -euo pipefail
root=${1:-$(dirname "$0")/../..}
block=$(awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$root/README.md")
if ! diff <(printf '%s\n' "$block") "$root/examples/minimal_client.cpp"; then
  echo "README.md's first C++ block differs from examples/minimal_client.cpp (above)"
  exit 1
fi
