#!/usr/bin/env bash
# Installs the Debian packages Talven builds against. Idempotent: when every
# package is already present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential tzdata cmake ninja-build ccache pkg-config xxd
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3 libre2-dev libsodium-dev libzip-dev zlib1g-dev
  libexpat1-dev wabt libutf8proc-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
