#!/usr/bin/env bash
# Builds the 32-bit Windows DLLs (Tessaly_ctp.dll, Krandel.dll and the vendor stand-in
# thostmduserapi_se.dll) with MinGW-w64, checks their export and import tables, and runs the Windows tests
# under Wine: the client that calls the DLLs as client programs do, and the unit tests that run there.
# Exits non-zero on any failure. Needs scripts/install-windows-deps.sh to have run.
#   TESSALY_WINDOWS_BUILD  build folder (default: build-windows)
#   TESSALY_WINDOWS_NO_TESTS=1  build and check the DLLs only
#   TESSALY_JOBS  parallel build and test jobs (default: the number of cores)
set -euo pipefail
export LC_ALL=C  # export names are compared and printed as bytes
cd "$(dirname "$0")/.."
root=$(pwd)
build=${TESSALY_WINDOWS_BUILD:-$root/build-windows}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${TESSALY_JOBS:-$(nproc)}
deps=$build/deps
mkdir -p "$deps"

# tinyxml2 has no MinGW package: take its source from Debian's source package, once per build folder.
if [ ! -f "$deps/tinyxml2/tinyxml2.cpp" ]; then
  rm -rf "$deps/tinyxml2-fetch" "$deps/tinyxml2"
  mkdir -p "$deps/tinyxml2-fetch"
  (cd "$deps/tinyxml2-fetch" && apt-get source -qq tinyxml2 >"$deps/tinyxml2-fetch.log" 2>&1) || {
    cat "$deps/tinyxml2-fetch.log"; echo "windows-build: could not fetch the tinyxml2 source" >&2; exit 1; }
  found=$(find "$deps/tinyxml2-fetch" -maxdepth 2 -name tinyxml2.cpp | head -n 1)
  [ -n "$found" ] || { echo "windows-build: tinyxml2.cpp not in the source package" >&2; exit 1; }
  mv "$(dirname "$found")" "$deps/tinyxml2"
  rm -rf "$deps/tinyxml2-fetch"
fi

# nlohmann json is header-only; give the cross compiler its headers without the rest of /usr/include.
if [ ! -f "$deps/include/nlohmann/json.hpp" ]; then
  mkdir -p "$deps/include"
  cp -r /usr/include/nlohmann "$deps/include/"
fi

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DTESSALY_NLOHMANN_INCLUDE="$deps/include" -DTESSALY_TINYXML2_SOURCE="$deps/tinyxml2" >"$build/configure.log" \
  || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"

bin=$build/bin
objdump=i686-w64-mingw32-objdump
failures=0
fail() { echo "windows-build: $*" >&2; failures=$((failures + 1)); }

# The names of the export name table, one a line, in the table's order.
exports_of() {
  "$objdump" -p "$1" | awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
    on && /^[[:space:]]*$/ {on = 0; done = 1}
    on && !done {sub(/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]*/, ""); print}'
}
# The name the export directory gives the library.
export_dll_name_of() {
  "$objdump" -p "$1" | awk '/^Name[[:space:]]/ && !seen {print $NF; seen = 1}'
}
# The DLLs a binary imports, lower-cased, one a line.
imports_of() {
  "$objdump" -p "$1" | awk '/DLL Name:/ {print tolower($3)}' | sort -u
}
# The names a binary imports from one DLL (matched without regard to case), one a line, sorted.
imports_from() {  # binary, dll
  "$objdump" -p "$1" | awk -v dll="$(printf '%s' "$2" | tr 'A-Z' 'a-z')" '
    /DLL Name:/ {on = (tolower($3) == dll); next}
    on && /Hint\/Ord/ {next}
    on && /^[[:space:]]*$/ {on = 0; next}
    on {print $NF}' | LC_ALL=C sort
}
system_dlls="kernel32.dll user32.dll msvcrt.dll advapi32.dll ntdll.dll"
check_imports() {  # binary, extra allowed DLLs...
  local file=$1; shift
  local allowed=" $system_dlls $* "
  local dll
  for dll in $(imports_of "$file"); do
    case "$allowed" in *" $dll "*) ;; *) fail "$(basename "$file") imports $dll";; esac
  done
}
check_exports() {  # binary, expected names (one a line, sorted)
  local actual
  actual=$(exports_of "$1" | LC_ALL=C sort)
  if [ "$actual" != "$(printf '%s\n' "$2" | LC_ALL=C sort)" ]; then
    fail "$(basename "$1") exports:"; printf '%s\n' "$actual" | od -c | head -20 >&2
  fi
  [ "$(export_dll_name_of "$1")" = "$(basename "$1")" ] || fail "$(basename "$1") names itself $(export_dll_name_of "$1")"
}

for dll in Tessaly_ctp.dll Krandel.dll thostmduserapi_se.dll; do
  [ -f "$bin/$dll" ] || fail "$dll was not built"
done
if [ $failures -eq 0 ]; then
  check_exports "$bin/Tessaly_ctp.dll" "$(printf '_CreateMdClass@0\n_DeleteMdClass@4')"
  # 转换_时间到整数 and 转换_整数到时间 as GBK bytes, undecorated.
  check_exports "$bin/Krandel.dll" "$(printf '\xD7\xAA\xBB\xBB_\xCA\xB1\xBC\xE4\xB5\xBD\xD5\xFB\xCA\xFD\n\xD7\xAA\xBB\xBB_\xD5\xFB\xCA\xFD\xB5\xBD\xCA\xB1\xBC\xE4')"
  check_imports "$bin/Tessaly_ctp.dll" thostmduserapi_se.dll
  case " $(imports_of "$bin/Tessaly_ctp.dll" | tr '\n' ' ') " in
    *" thostmduserapi_se.dll "*) ;;
    *) fail "Tessaly_ctp.dll does not import thostmduserapi_se.dll";;
  esac
  check_imports "$bin/Krandel.dll"
  check_imports "$bin/thostmduserapi_se.dll"
  # The vendor's two static functions cross under the decorated names of the vendor's 32-bit DLL only.
  vendor_statics=$(printf '%s\n' '?CreateFtdcMdApi@CThostFtdcMdApi@@SAPAV1@PBD_N1@Z' \
    '?GetApiVersion@CThostFtdcMdApi@@SAPBDXZ' | LC_ALL=C sort)
  actual=$(imports_from "$bin/Tessaly_ctp.dll" thostmduserapi_se.dll)
  if [ "$actual" != "$vendor_statics" ]; then
    fail "Tessaly_ctp.dll imports from thostmduserapi_se.dll:"; printf '%s\n' "$actual" >&2
  fi
  vendor_exports=" $(exports_of "$bin/thostmduserapi_se.dll" | tr '\n' ' ') "
  while IFS= read -r name; do
    case "$vendor_exports" in *" $name "*) ;; *) fail "thostmduserapi_se.dll does not export $name";; esac
  done < <(printf '%s\n' "$vendor_statics" simfront_push_depth simfront_start_market)
  case "$vendor_exports" in *" _ZN"*) fail "thostmduserapi_se.dll exports a GCC C++ name";; esac
fi
if [ $failures -ne 0 ]; then
  echo "windows-build: $failures check(s) of the DLLs failed" >&2
  exit 1
fi
echo "windows-build: export and import tables as expected"
echo "  Tessaly_ctp.dll imports from thostmduserapi_se.dll:"
imports_from "$bin/Tessaly_ctp.dll" thostmduserapi_se.dll | sed 's/^/   /'
for dll in Tessaly_ctp.dll Krandel.dll; do
  echo "  $dll exports (bytes):"
  exports_of "$bin/$dll" | while IFS= read -r name; do echo "   $(printf '%s' "$name" | od -An -tx1 | tr -d '\n')"; done
done

# The switch to the vendor's SDK, tried on a folder laid out like the vendor's SDK for Windows and made from
# the stand-in's files: its declarations as ThostFtdcMdApi.h (here with the two static functions declared
# without dllimport, as a header may declare them), the import library made from its module-definition
# file as thostmduserapi_se.lib, and its DLL. The library built against it imports the same two names.
sdk=$build/vendor-sdk
sdk_build=$build/vendor-sdk-build
rm -rf "$sdk"
mkdir -p "$sdk"
sed 's/^#define CTP_MD_API_STATIC __declspec(dllimport)$/#define CTP_MD_API_STATIC/' \
  "$root/vendor/standin_md_api.h" >"$sdk/ThostFtdcMdApi.h"
if cmp -s "$root/vendor/standin_md_api.h" "$sdk/ThostFtdcMdApi.h"; then
  echo "windows-build: the SDK folder's header still declares the static functions with dllimport" >&2; exit 1
fi
cp "$build/lib/thostmduserapi_se.lib" "$bin/thostmduserapi_se.dll" "$sdk/"
cmake -S "$root" -B "$sdk_build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DTESSALY_NLOHMANN_INCLUDE="$deps/include" -DTESSALY_TINYXML2_SOURCE="$deps/tinyxml2" \
  -DTESSALY_VENDOR_SDK="$sdk" >"$sdk_build.configure.log" 2>&1 || { cat "$sdk_build.configure.log"; exit 1; }
cmake --build "$sdk_build" -j "$jobs" --target Tessaly_ctp >"$sdk_build.log" 2>&1 || { cat "$sdk_build.log"; exit 1; }
actual=$(imports_from "$sdk_build/bin/Tessaly_ctp.dll" thostmduserapi_se.dll)
if [ "$actual" != "$vendor_statics" ]; then
  fail "Tessaly_ctp.dll built against the SDK folder imports from thostmduserapi_se.dll:"
  printf '%s\n' "$actual" >&2
fi
[ -f "$sdk_build/bin/thostmduserapi_se.dll" ] || fail "the SDK's DLL is not beside the library built against it"
if [ $failures -ne 0 ]; then
  echo "windows-build: $failures check(s) of the build against the SDK folder failed" >&2
  exit 1
fi
echo "windows-build: the library built against the SDK folder imports the same names"

[ "${TESSALY_WINDOWS_NO_TESTS:-0}" = 1 ] && exit 0

# Wine with a prefix of its own inside the build folder, no desktop, no log noise.
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >"$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log"; exit 1; }
fi
# The prefix's wine server is stopped when the script ends.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# The library built against the SDK folder, driven through the vendor DLL written in C.
sdk_client=$build/vendor-sdk-c-vendor
rm -rf "$sdk_client"
mkdir -p "$sdk_client"
cp "$bin/c_vendor/dll_client.exe" "$bin/c_vendor/thostmduserapi_se.dll" "$bin/Krandel.dll" \
  "$sdk_build/bin/Tessaly_ctp.dll" "$sdk_client/"
wine "$sdk_client/dll_client.exe" --gtest_filter=CVendor.* --gtest_brief=1 >"$sdk_client.log" 2>&1 \
  || { cat "$sdk_client.log"; echo "windows-build: the SDK build failed the C vendor's session" >&2; exit 1; }
echo "windows-build: the library built against the SDK folder passes the C vendor's session"
