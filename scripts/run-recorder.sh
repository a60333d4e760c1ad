#!/usr/bin/env bash
# Builds the library and runs the recorder against the built-in simulated front. Arguments go to the
# recorder (see `--help`); by default it records three instruments for 15 seconds into recorder-out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target recorder
exec ./build/tools/recorder "$@"
