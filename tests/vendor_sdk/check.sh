#!/usr/bin/env bash
# Builds the library against a folder laid out like the vendor's SDK for Linux, made from the stand-in's own
# files (its declarations as ThostFtdcMdApi.h, its library as thostmduserapi_se.so), and checks that the
# build took the SDK's header and library instead of the stand-in's, and that a client works through them.
#   check.sh SOURCE_DIR WORK_DIR STANDIN_LIBRARY
set -euo pipefail
src=$1 work=$2 standin=$3
sdk=$work/sdk build=$work/build
rm -rf "$work"
mkdir -p "$sdk"
cp "$src/vendor/standin_md_api.h" "$sdk/ThostFtdcMdApi.h"
cp "$standin" "$sdk/thostmduserapi_se.so"

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_VENDOR_SDK="$sdk" >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$build" -j 4 --target Tessaly_ctp >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
lib=$build/libTessaly_ctp.so

failures=0
fail() { echo "vendor-sdk: $*" >&2; failures=$((failures + 1)); }

# Nothing of the stand-in was built, and every source was compiled with the SDK's header, never the
# stand-in's.
[ -z "$(find "$build" -name 'sim_front*' -o -name 'thostmduserapi_se*')" ] || fail "the stand-in was built"
deps=$(find "$build/CMakeFiles/tessaly_objects.dir" -name '*.o.d' -exec cat {} +)
[ -n "$deps" ] || fail "no dependency files to check the headers"
grep -q "$sdk/ThostFtdcMdApi.h" <<<"$deps" || fail "no source included the SDK's ThostFtdcMdApi.h"
if grep -q "standin_md_api.h" <<<"$deps"; then fail "a source included the stand-in's declarations"; fi

# The library needs the SDK's library by its file name, finds it in the SDK's folder, and takes the two
# static functions from it under the compiler's own names.
readelf -d "$lib" | grep -q 'NEEDED.*\[thostmduserapi_se\.so\]' || fail "does not need thostmduserapi_se.so"
ldd "$lib" | grep -q "thostmduserapi_se.so => $sdk/thostmduserapi_se.so" \
  || { fail "does not load the SDK's library:"; ldd "$lib" >&2; }
statics=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | grep CThostFtdc | LC_ALL=C sort || true)
expected=$(printf '%s\n' _ZN15CThostFtdcMdApi13GetApiVersionEv _ZN15CThostFtdcMdApi15CreateFtdcMdApiEPKcbb)
[ "$statics" = "$expected" ] || { fail "takes from the vendor:"; printf '%s\n' "$statics" >&2; }

# A client connects, logs in and out through it.
g++ -std=c++17 -Wall -Wextra -Werror -I"$src/include" "$src/tests/vendor_sdk/sdk_client.cpp" \
  -o "$work/sdk_client" -L"$build" -lTessaly_ctp -Wl,-rpath,"$build"
"$work/sdk_client" "$work/flow" SimFront_1.0 || fail "the client failed"

if [ $failures -ne 0 ]; then
  echo "vendor-sdk: $failures check(s) failed" >&2
  exit 1
fi
echo "vendor-sdk: the library builds and works against an SDK folder"
