#!/usr/bin/env bash
# Installs the built tree into a folder of the build, configures and builds tests/package/ against it with
# find_package(Tessaly) only, and runs what it built without any library path set.
set -euo pipefail
source_dir=$1
build_dir=$2
work=$build_dir/package-test
rm -rf "$work"
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir/tests/package" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DEXAMPLE_SOURCE="$source_dir/examples/minimal_client.cpp" >/dev/null
cmake --build "$work/build" >/dev/null
unset LD_LIBRARY_PATH
"$work/build/krandel_user"
cmake -DEXAMPLE="$work/build/minimal_client" -DWORK_DIR="$work/run" -P "$source_dir/tests/example/run_example.cmake"

# The plain compile line of the README.
prefix=$work/prefix
g++ -std=c++17 "$source_dir/examples/minimal_client.cpp" -I"$prefix/include" -L"$prefix/lib" -lTessaly_ctp \
  -Wl,-rpath,"$prefix/lib" -pthread -o "$work/minimal_client_gxx"
cmake -DEXAMPLE="$work/minimal_client_gxx" -DWORK_DIR="$work/run-gxx" -P "$source_dir/tests/example/run_example.cmake"
