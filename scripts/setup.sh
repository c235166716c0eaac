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
  chromium fonts-wqy-microhei
)

# The web console is built with Node >= 20.19 (Vite), which Debian 12 does not
# ship: it must already be installed. CONSOLE_PLACEHOLDER=ON builds without it.
if [ "${CONSOLE_PLACEHOLDER:-OFF}" != "ON" ]; then
  node_version="$(node --version 2>/dev/null || true)"
  node_version="${node_version#v}"
  if [ -z "$node_version" ] || ! command -v npm >/dev/null 2>&1 ||
     [ "$(printf '%s\n%s\n' 20.19.0 "$node_version" | sort -V | head -n1)" != 20.19.0 ]; then
    echo "setup: the web console needs Node >= 20.19 with npm (found: ${node_version:-none})." >&2
    echo "setup: install it (https://nodejs.org), or build with CONSOLE_PLACEHOLDER=ON." >&2
    exit 1
  fi
fi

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
