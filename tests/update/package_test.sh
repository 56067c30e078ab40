#!/usr/bin/env bash
# scripts/package lays out an installation that runs from wherever it is
# copied: the client started from a moved copy loads Qt, its plugins and the
# C++ runtime from that copy's _internal and creates its store.
set -euo pipefail
SOURCE_DIR=$1
BUILD_DIR=$2
work=$(mktemp -d)
client_pid=
cleanup() {
  [[ -n "$client_pid" ]] && kill "$client_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

BUILD_DIR=$BUILD_DIR bash "$SOURCE_DIR/scripts/package" "$work/package" >/dev/null
for name in kavori-client KavoriUpdater _internal/libstdc++.so.6 _internal/libQt6Core.so.6 \
            _internal/libQt6Gui.so.6 _internal/libQt6Widgets.so.6 _internal/libkavori_statistics_chart.so \
            _internal/libQt6Charts.so.6 _internal/assets/brand; do
  [[ -e "$work/package/$name" ]] || { echo "missing $name"; exit 1; }
done
mv "$work/package" "$work/moved"
# The chart module, loaded by the client at run time, finds Qt Charts in the copy.
# ldd's whole answer is read first: grep -q stopping early would break ldd's
# pipe, and pipefail would then fail the check on a busy machine.
chart_libs=$(ldd "$work/moved/_internal/libkavori_statistics_chart.so")
grep -q "=> $work/moved/_internal/libQt6Charts.so.6 " <<<"$chart_libs" ||
  { echo "chart module does not load Qt Charts from the copy"; echo "$chart_libs"; exit 1; }

QT_QPA_PLATFORM=offscreen "$work/moved/kavori-client" --data-dir "$work/data" >"$work/client.log" 2>&1 &
client_pid=$!
for _ in $(seq 1 400); do
  [[ -f "$work/data/client.db" ]] && break
  kill -0 "$client_pid" 2>/dev/null || { echo "client ended:"; cat "$work/client.log"; exit 1; }
  sleep 0.05
done
[[ -f "$work/data/client.db" ]] || { echo "no store created"; cat "$work/client.log"; exit 1; }
for lib in libstdc++.so.6 libQt6Core.so.6 libQt6Gui.so.6 libQt6Widgets.so.6 plugins/platforms/libqoffscreen.so; do
  grep -q " $work/moved/_internal/$lib\$" "/proc/$client_pid/maps" || { echo "$lib not loaded from the copy"; exit 1; }
done

# The wizard starts from the copy too: a wrong command line is its usage error.
set +e
"$work/moved/KavoriUpdater" --install-dir x >"$work/wizard.log" 2>&1
status=$?
set -e
[[ $status -eq 2 ]] && grep -q "usage: KavoriUpdater" "$work/wizard.log" || { echo "wizard: $status"; cat "$work/wizard.log"; exit 1; }
echo "1 passed, 0 failed"
