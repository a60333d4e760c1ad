#!/usr/bin/env bash
# Installs what the native build and its tests need on a Debian machine (run as root or with sudo).
set -euo pipefail
packages=(cmake g++ make libgtest-dev libbenchmark-dev nlohmann-json3-dev libtinyxml2-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
