#!/usr/bin/env bash
# Installs what is needed, builds the release binary and runs the service
# on its defaults (port 8080; no configuration file needed). Extra
# arguments go to quarn, e.g. scripts/run.sh -config my.toml
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" release quarn
exec "$ROOT/build/cmd/quarn/quarn" "$@"
