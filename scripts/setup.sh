#!/usr/bin/env bash
# Installs every Debian package that building, testing and running quarn
# need, and the npm tooling of the browser tests. Safe to run repeatedly.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  libfmt-dev libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libre2-dev libtomlplusplus-dev libmodest-dev libctemplate-dev
  libhowardhinnant-date-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  redis-server nginx-light wrk chromium fonts-noto-color-emoji clang-16 libclang-rt-16-dev python3 curl
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node and npm may come from another source than Debian; only ask for
# Debian's when they are absent, since the two conflict.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Browser-test tooling: playwright-core only (it never downloads a browser;
# the tests drive Debian's chromium).
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$ROOT/tests/browser/package.json" ] && [ ! -d "$ROOT/tests/browser/node_modules/playwright-core" ]; then
  (cd "$ROOT/tests/browser" && npm install --no-audit --no-fund)
fi
