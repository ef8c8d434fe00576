#!/bin/sh
# diag_device_prefix.sh QAVPLAY_EXE PREFIX [--fresh]: `qavplay diag` through Windows' own device
# path in a device prefix (scripts/device-prefix: Wine's SetupAPI and I/O manager, the
# kernel-mode simulated DAC, both shipped DLLs registered). The report must name the device, its
# pins and its rates and find nothing wrong, and the device must still be there for the next
# program (diag creates and closes pins, nothing more). Unplugged, the report finds no DAC;
# plugged back, it finds it again: the prefix is left with the DAC plugged.
# --fresh makes PREFIX anew, and at the end stops its wineserver and removes it (a prefix of this
# test's own, 1.3 GB; QAV_KEEP_DEVICE_PREFIX=1 keeps it for a look); without it PREFIX is
# brought up to date and left running (one the tests share).
# Exit 77 (skipped) while the build has no fixture to install.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
build="${QAV_BUILD_DIR:-$top/build}"
exe=$1
prefix=$(realpath -m "$2")
fresh=${3:-}
for f in "$build/x86_64/fixture/qavdac.sys" "$build/x86_64/fixture/qavdac-install.exe"; do
  [ -f "$f" ] || { echo "no kernel-mode fixture built ($f): skipped"; exit 77; }
done

export WINEPREFIX="$prefix" WINEDEBUG=-all
if [ "$fresh" = --fresh ]; then
  # A server of an earlier run must be gone before its prefix is made again.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$prefix"
  trap 'wineserver -k 2>/dev/null || true
        if [ -z "${QAV_KEEP_DEVICE_PREFIX:-}" ]; then wineserver -w 2>/dev/null || true; rm -rf "$prefix"; fi' EXIT
fi
"$top/scripts/device-prefix" "$prefix" || { echo "scripts/device-prefix failed"; exit 1; }

failed=0
diag() {
  status=0
  out=$(timeout 120 wine "$exe" diag </dev/null 2>&1) || status=$?
}
expect() {
  printf '%s\n' "$out" | grep -qF -- "$1" || { echo "missing: $1"; failed=1; }
}
diag
expect "the driver takes it"
expect 'pin 0 "Speakers": dataflow in (1), communication sink (1)'
expect "KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX; up to 2 channels, 16 to 32 bits, 44100 to 384000 Hz"
expect "pin 0: render pin, 1 audio data range(s) kept"
expect "pin 1: dropped: communication bridge"
expect "init succeeds and keeps"
expect "PCM 44100 Hz (format 44100 Hz): pin 0 admits it; the device creates pin 0 with it"
expect "PCM 384000 Hz (format 384000 Hz): pin 0 admits it; the device creates pin 0 with it"
expect "PCM 705600 Hz (format 705600 Hz): not offered"
expect "DSD64 (format 44100 Hz): pin 0 admits it; the device creates pin 0 with it"
expect "no failures found"
[ "$status" = 0 ] || { echo "exit $status, expected 0"; failed=1; }
reports="--- the first report:
$out"
# Once more: the device must have come through the first report unharmed.
diag
expect "init succeeds and keeps"
expect "no failures found"
reports="$reports
--- the second:
$out"
"$top/scripts/device-prefix" "$prefix" --unplug || { echo "scripts/device-prefix --unplug failed"; exit 1; }
diag
expect 'init fails: "ASIO QAV_DAC Driver Enum Failure!"'
[ "$status" = 1 ] || { echo "unplugged: exit $status, expected 1"; failed=1; }
reports="$reports
--- unplugged:
$out"
"$top/scripts/device-prefix" "$prefix" --plug || { echo "scripts/device-prefix --plug failed"; exit 1; }
diag
expect "init succeeds and keeps"
expect "no failures found"
reports="$reports
--- plugged back:
$out"
if [ "$failed" != 0 ]; then
  printf '%s\n' "$reports"
  exit 1
fi
echo "qavplay diag in the device prefix: the device, its pins and its rates, no failure, twice;"
echo "unplugged, no DAC; plugged back, the device again"
