#!/usr/bin/env bash
# The update road with the installed programs under Xvfb and openbox: this
# build packaged as 0.2.46 and installed into a temporary folder; 0.2.47 made
# from the same package (a runtime file under _internal/ and a file at the top
# level changed, one file removed); both published to the sandbox, which
# announces 0.2.47. The installed client asks "发现新版本", is answered yes,
# starts the wizard from the updater runtime and closes; the wizard applies
# 0.2.47. Then one installed file is changed, the client's full verification
# records "abnormal", and the next start forces the repair that restores it.
#   tests/e2e/update_road.sh ARTIFACTS      (BUILD_DIR names the build tree)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
artifacts=${1:?usage: update_road.sh ARTIFACTS}
BUILD_DIR=${BUILD_DIR:-build}
[[ "$BUILD_DIR" = /* ]] || BUILD_DIR="$root/$BUILD_DIR"
bin="$BUILD_DIR/bin"
for program in kavori-sandbox kavori-publish kavori-client KavoriUpdater; do
  [[ -x "$bin/$program" ]] || { echo "update road: $bin/$program is not built" >&2; exit 1; }
done
for tool in Xvfb openbox xdotool xwininfo import sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "update road: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY || true
rm -rf "$artifacts"
mkdir -p "$artifacts/screenshots"
artifacts=$(cd "$artifacts" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kavori-update-road.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

stage_no=0
started=$SECONDS
stage() {
  stage_no=$((stage_no + 1))
  printf 'e2e update [%d/7] %-22s ok    %3d s  %s\n' "$stage_no" "$1" $((SECONDS - started)) "$2"
}
fail() {
  echo "e2e update: FAIL: $*" >&2
  [[ -f "$work/sandbox.log" ]] && cp "$work/sandbox.log" "$artifacts/" || true
  [[ -d "$work/data" ]] && cp -r "$work/data" "$artifacts/client-data" 2>/dev/null || true
  exit 1
}
# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  "$@" >/dev/null 2>&1
}

# -- the two releases ------------------------------------------------------
BUILD_DIR=$BUILD_DIR bash scripts/package "$work/release-0.2.46" >/dev/null
printf '旧版本说明\n' >"$work/release-0.2.46/_internal/assets/legacy-notes.txt"
cp -a "$work/release-0.2.46" "$work/release-0.2.47"
printf '更新说明：0.2.47\n' >"$work/release-0.2.47/_internal/assets/release-notes.txt"
printf '\n# 0.2.47\n' >>"$work/release-0.2.47/qt.conf"
rm "$work/release-0.2.47/_internal/assets/legacy-notes.txt"
cp -a "$work/release-0.2.46" "$work/install"
install_dir="$work/install"

mkfifo "$work/sandbox.out"
"$bin/kavori-sandbox" --port 0 --state-dir "$work/state" >"$work/sandbox.out" 2>"$work/sandbox.log" &
pids+=($!)
read -r _ _ base_url <"$work/sandbox.out"
key="$root/sandbox/update-signing/development-key.pem"
"$bin/kavori-publish" --update-dir "$work/state/updates" --base-url "$base_url/updates" --version 0.2.46 \
  --build "$work/release-0.2.46" --signing-key "$key" >/dev/null
"$bin/kavori-publish" --update-dir "$work/state/updates" --base-url "$base_url/updates" --version 0.2.47 \
  --build "$work/release-0.2.47" --from "0.2.46=$work/release-0.2.46" --signing-key "$key" --latest >/dev/null
# The seeded document's "up to date" message must not announce the release.
curl -sf -X POST "$base_url/sandbox/updates/latest" -H 'Content-Type: application/json' -d '{"message": ""}' >/dev/null
latest() { curl -sf "$base_url/sandbox/updates/latest"; }
[[ $(latest | python3 -c 'import json,sys; print(json.load(sys.stdin)["latest_version"])') == 0.2.47 ]] ||
  fail "the sandbox does not announce 0.2.47"
stage "releases published" "0.2.46 installed, 0.2.47 announced"

# -- the desktop -------------------------------------------------------------
# Xvfb picks a display nobody uses and writes its number once it listens.
Xvfb -displayfd 5 -screen 0 1280x900x24 -nolisten tcp 5>"$work/display" >/dev/null 2>&1 &
pids+=($!)
wait_for 300 grep -q '[0-9]' "$work/display" || fail "Xvfb does not start"
display=:$(head -1 "$work/display")
DISPLAY=$display openbox >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
# Windows get their frames once openbox manages the screen.
wait_for 300 bash -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" || fail "openbox does not start"
unset QT_QPA_PLATFORM KAVORI_RUN_MODE
export CLIENT_API_BASE_URL=$base_url KAVORI_CLIENT_DATA_DIR="$work/data"
# The client's clock: the 45 s before the full verification pass in a hundredth.
export KAVORI_PACE_SCALE=0.01

window_named() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }
# Waits for a visible window with exactly this title; prints its id.
await_window() {
  local id=""
  for _ in $(seq 1 "${2:-300}"); do
    id=$(window_named "$1")
    [[ -n "$id" ]] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
shot() {  # window-id name: the window with the frame openbox draws around it
  local info x y w h l=0 r=0 t=0 b=0 extents
  sleep 0.3
  info=$(xwininfo -id "$1")
  x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
  y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
  w=$(awk '/Width:/ {print $2}' <<<"$info")
  h=$(awk '/Height:/ {print $2}' <<<"$info")
  extents=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ' ')
  [[ -n "$extents" ]] && IFS=, read -r l r t b <<<"$extents"
  import -window root -crop "$((w + l + r))x$((h + t + b))+$((x - l))+$((y - t))" +repage \
    "$artifacts/screenshots/$2.png"
}
answer_yes() {  # window-id: the default button of a question is "是"
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1" >/dev/null 2>&1 || true
  xdotool key Return
}
setting() { sqlite3 "$work/data/client.db" "SELECT value FROM settings WHERE key = '$1'" 2>/dev/null; }
start_client() {
  "$install_dir/kavori-client" >>"$artifacts/client.log" 2>&1 &
  client_pid=$!
  pids+=("$client_pid")
}
wizard_title="Kavori客户端更新"
# The wizard window (started by the client, not by us) and its process.
await_wizard() {
  wizard_id=$(await_window "$wizard_title" 600) || fail "the update wizard did not appear"
  wizard_pid=$(xdotool getwindowpid "$wizard_id")
  pids+=("$wizard_pid")
}
# Every file of a manifest is installed with its digest; prints what differs.
check_manifest() {
  python3 - "$1" "$install_dir" <<'EOF'
import hashlib, json, os, sys
manifest = json.load(open(sys.argv[1], encoding="utf-8"))
root = sys.argv[2]
bad = []
for f in manifest["files"]:
    path = os.path.join(root, f["path"])
    if not os.path.isfile(path):
        bad.append("missing " + f["path"])
    elif hashlib.sha256(open(path, "rb").read()).hexdigest() != f["sha256"]:
        bad.append("differs " + f["path"])
print("\n".join(bad))
sys.exit(1 if bad else 0)
EOF
}

# Waits until the installation matches the manifest (the wizard copies the
# files, then shows its success step at once).
await_applied() {
  wait_for 1200 check_manifest "$1" || fail "the wizard did not apply the files: $(check_manifest "$1")"
  sleep 1
}
hold_next_blob() {
  curl -sf -X POST "$base_url/sandbox/faults" -H 'Content-Type: application/json' \
    -d '{"path_prefix": "/updates/client/windows/blobs", "kind": "delay", "seconds": 30, "count": 1}' >/dev/null
}
release_blobs() { curl -sf -X POST "$base_url/sandbox/faults/release" -H 'Content-Type: application/json' -d '{}' >/dev/null; }
manifest_047="$work/state/updates/releases/0.2.47/manifest.json"

# -- 0.2.46 is offered 0.2.47 and hands over to the wizard ------------------------
mkdir -p "$work/data"
start_client
ask=$(await_window "发现新版本" 300) || fail "no 发现新版本 question"
shot "$ask" update-optional-dialog
# The client's first download (a runtime file for the updater runtime) and
# the wizard's first wait, so both can be seen at work.
hold_next_blob
answer_yes "$ask"
progress=$(await_window "准备更新" 100) || fail "no progress window"
sleep 1
shot "$progress" update-progress-window
hold_next_blob
release_blobs
wait_for 300 bash -c "! kill -0 $client_pid" || fail "the client did not close for the wizard"
stage "update accepted" "发现新版本 answered yes, the client closed"

await_wizard
runtime_wizard=$(readlink -f "/proc/$wizard_pid/exe" || true)
[[ "$runtime_wizard" == "$work/data/updates/updater-runtime/KavoriUpdater" ]] ||
  fail "the wizard runs from $runtime_wizard, not from the updater runtime"
sleep 2
shot "$wizard_id" update-wizard-applying-0.2.47
release_blobs
await_applied "$manifest_047"
shot "$wizard_id" update-wizard-applied-0.2.47
kill "$wizard_pid" 2>/dev/null || true
stage "wizard applied" "started from the updater runtime"

# -- the installation is 0.2.47, with a backup of what it replaced ---------------
bad=$(check_manifest "$manifest_047") || fail "not 0.2.47: $bad"
[[ ! -e "$install_dir/_internal/assets/legacy-notes.txt" ]] || fail "the removed file is still installed"
backup=$(ls -d "$install_dir"/_update_backups/* | head -1)
cmp -s "$backup/qt.conf" "$work/release-0.2.46/qt.conf" || fail "the backup lacks the replaced qt.conf"
cmp -s "$backup/_internal/assets/legacy-notes.txt" "$work/release-0.2.46/_internal/assets/legacy-notes.txt" ||
  fail "the backup lacks the removed file"
stage "installation checked" "matches 0.2.47's manifest; backup in $(basename "$backup")"

# -- an altered file is found by the full verification -----------------------
# The running build stays 0.2.46 (same binaries): the service now announces
# nothing newer, but keeps 0.2.47's manifest as the full one.
curl -sf -X POST "$base_url/sandbox/updates/latest" -H 'Content-Type: application/json' \
  -d '{"latest_version": "0.2.46"}' >/dev/null
printf 'verändert\n' >>"$install_dir/_internal/assets/release-notes.txt"
start_client
wait_for 600 bash -c "[[ \$(sqlite3 '$work/data/client.db' \"SELECT value FROM settings WHERE key = 'update_full_verify_status'\") == abnormal ]]" ||
  fail "the full verification did not record abnormal (status $(setting update_full_verify_status))"
[[ $(setting update_full_verify_abnormal_files) == *'_internal/assets/release-notes.txt'* ]] ||
  fail "the altered file is not recorded: $(setting update_full_verify_abnormal_files)"
kill "$client_pid"
wait "$client_pid" 2>/dev/null || true
stage "full verification" "abnormal: $(setting update_full_verify_abnormal_files)"

# -- the next start forces the repair ------------------------------------------
start_client
repair=$(await_window "必须修复客户端" 300) || fail "no forced repair at the next start"
shot "$repair" update-repair-dialog
answer_yes "$repair"
wait_for 300 bash -c "! kill -0 $client_pid" || fail "the client did not close for the repair"
await_wizard
await_applied "$manifest_047"
shot "$wizard_id" update-wizard-repaired
kill "$wizard_pid" 2>/dev/null || true
[[ $(setting update_full_verify_status) == repair_completed ]] ||
  fail "the hand-over of the repair is not recorded ($(setting update_full_verify_status))"
stage "forced repair" "the altered file is restored"

# -- the repaired installation starts and verifies -------------------------------
start_client
wait_for 600 bash -c "[[ \$(sqlite3 '$work/data/client.db' \"SELECT value FROM settings WHERE key = 'update_full_verify_status'\") == verified ]]" ||
  fail "the repaired installation is not verified ($(setting update_full_verify_status))"
kill "$client_pid"
stage "repaired and verified" "the client runs from the updated installation"
