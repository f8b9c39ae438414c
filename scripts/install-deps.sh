#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# With --windows, those of the Windows cross-build and its run under Wine
# instead (`make windows`, scripts/wine_smoke.sh).
set -euo pipefail
if [ "${1:-}" = "--windows" ]; then
  pkgs=(build-essential cmake ninja-build ccache g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
        binutils-mingw-w64-x86-64 dpkg-dev perl tcl make wine wine64 python3)
else
pkgs=(build-essential cmake ninja-build pkg-config ccache
      libsqlite3-dev zlib1g-dev libssl-dev libexpat1-dev libcurl4-openssl-dev
      nlohmann-json3-dev libminizip-dev libpcre2-dev libutf8proc-dev libfmt-dev
      libgtest-dev libgmock-dev python3 python3-aiosmtpd openssl ca-certificates xdg-utils
      poppler-utils fonts-urw-base35 unzip)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
