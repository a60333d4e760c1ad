#!/usr/bin/env bash
# Installs what the 32-bit Windows build and its Wine tests need on a Debian machine (run as root or with
# sudo): the MinGW-w64 cross compiler, Wine with its 32-bit part, and a deb-src entry so the build can fetch
# the tinyxml2 source package (tinyxml2 has no MinGW package).
set -euo pipefail
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

need_update=0

# Source entries mirroring the machine's own binary entries.
src_list=/etc/apt/sources.list.d/tessaly-deb-src.sources
if [ ! -f "$src_list" ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
  else
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' |
      $SUDO tee /etc/apt/sources.list.d/tessaly-deb-src.list >/dev/null
    $SUDO touch "$src_list"
  fi
  need_update=1
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  need_update=1
fi

packages=(g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 dpkg-dev xz-utils cmake googletest
          nlohmann-json3-dev locales)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] && need_update=1
[ -z "$(apt-cache showsrc tinyxml2 2>/dev/null)" ] && need_update=1

[ $need_update -eq 1 ] && $SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq "${missing[@]}"
fi

# A test runs Wine in the code page of a Chinese system (936), which needs the host's GBK locale for the
# file names Wine maps to this machine's.
if ! locale -a 2>/dev/null | grep -qix 'zh_CN.gbk'; then
  grep -q '^zh_CN.GBK GBK' /etc/locale.gen 2>/dev/null || echo 'zh_CN.GBK GBK' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
