#!/usr/bin/env bash
# What CHROME_PATH names in the demo and the end-to-end run: the real
# Chromium with the flags that keep it off the network, --no-sandbox only when
# running as root, and headless when KAVORI_CHROME_HEADLESS=1. The client
# starts Chrome detached and never stops it, so the wrapper writes its process
# id and group to KAVORI_CHROME_PIDFILE (when set) for whoever has to clean up.
set -euo pipefail

real=${KAVORI_REAL_CHROME:-}
if [[ -z "$real" ]]; then
  for candidate in /usr/bin/chromium /usr/bin/chromium-browser /usr/bin/google-chrome; do
    if [[ -x "$candidate" ]]; then real=$candidate; break; fi
  done
fi
if [[ -z "$real" ]]; then
  echo "chromium-wrapper: no Chromium found (set KAVORI_REAL_CHROME)" >&2
  exit 127
fi

flags=(--disable-background-networking --disable-component-update --disable-sync --no-first-run
       --disable-default-apps --no-default-browser-check --disable-dev-shm-usage
       --disable-features=Translate)
if [[ $(id -u) -eq 0 ]]; then
  have_no_sandbox=0
  for arg in "$@"; do [[ "$arg" == --no-sandbox ]] && have_no_sandbox=1; done
  [[ $have_no_sandbox -eq 1 ]] || flags+=(--no-sandbox)
fi
if [[ "${KAVORI_CHROME_HEADLESS:-0}" == 1 ]]; then
  flags+=(--headless=new --disable-gpu --window-size=1280,900)
fi

if [[ -n "${KAVORI_CHROME_PIDFILE:-}" ]]; then
  pgid=$(ps -o pgid= -p $$ | tr -d ' ')
  printf '%s %s\n' "$$" "$pgid" >> "$KAVORI_CHROME_PIDFILE"
fi
exec "$real" "${flags[@]}" "$@"
