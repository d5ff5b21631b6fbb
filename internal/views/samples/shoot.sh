#!/usr/bin/env bash
# Renders the sample pages and takes screenshots of them with headless
# chromium, desktop (1280 px) and phone (390 px) wide, light and dark:
#   internal/views/samples/shoot.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=${1:?build dir}
out=${2:?output dir}
ninja -C "$build" render_samples >/dev/null
rm -rf "$out"
"$build/internal/views/render_samples" "$out"
# Sample pages point at outside addresses (the favicon service); none is
# reached: every host name fails to resolve.
flags=(--headless --disable-gpu --disable-background-networking --hide-scrollbars
       "--host-resolver-rules=MAP * ~NOTFOUND")
if [ "$(id -u)" -eq 0 ]; then flags+=(--no-sandbox); fi
for page in index results images empty preferences; do
  for theme in "" "-dark"; do
    for size in desk:1280,900 phone:390,844; do
      timeout 60 chromium "${flags[@]}" --window-size="${size#*:}" \
        --screenshot="$out/shot-$page$theme-${size%%:*}.png" "file://$out/$page$theme.html" >/dev/null 2>&1
    done
  done
done
ls "$out"/shot-*.png
