#!/usr/bin/env bash
# Runs the page tests in headless chromium against a built binary:
#   tests/browser/run.sh BUILD_DIR/cmd/quarn/quarn [ARTIFACT_DIR]
# Screenshots land in ARTIFACT_DIR (default: browser-artifacts beside the
# binary's build tree). Without playwright-core (scripts/setup.sh installs
# it) or chromium the run is skipped with status 77, except under CI,
# where that is a failure.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "${1:?path of the quarn binary}")"
artifacts="${2:-$(dirname "$binary")/../../browser-artifacts}"

missing=""
command -v node >/dev/null 2>&1 || missing="node"
command -v chromium >/dev/null 2>&1 || missing="${missing:+$missing, }chromium"
[ -d "$here/node_modules/playwright-core" ] || missing="${missing:+$missing, }playwright-core (npm install in tests/browser)"
if [ -n "$missing" ]; then
  echo "browser tests need: $missing; run scripts/setup.sh" >&2
  if [ "${CI:-}" = "true" ]; then exit 1; fi
  exit 77
fi

mkdir -p "$artifacts"
cd "$here"
QUARN_BINARY="$binary" QUARN_BROWSER_ARTIFACTS="$(realpath "$artifacts")" node --test pages.test.js progressive.test.js
echo "screenshots: $(realpath "$artifacts")"
