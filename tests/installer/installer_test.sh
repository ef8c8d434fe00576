#!/bin/sh
# The installer under Wine, in a prefix of its own made fresh for each run: silent install,
# files, both registrations, hosts of both architectures creating the driver, the programs
# list, an install over it, registration failures and a file that cannot be written, which
# must leave nothing behind, the silent uninstall, and folders given with /D=: locked, and refused
# when they already hold what is not an earlier installation or something appears in them while
# they are locked.
#
# Environment (set by installer/CMakeLists.txt):
#   QAV_SETUP        the installer under test
#   QAV_CHECK32/64   install_check.exe of each architecture
#   QAV_MAKE         make-installer, with QAV_VERSION_H, QAV_DLL32, QAV_DLL64 and QAV_README,
#                    to build installers with a broken DLL
#   QAV_PLAY32/64    the qavplay.exe of each architecture as packed (stripped), empty if none
#   QAV_OBJDUMP      the cross objdump, to see that the packed qavplay.exe has no debug sections
#   QAV_README       the owner's README (the installer packs it with Windows line ends)
#   QAV_WINE_START   scripts/wine-start
#   QAV_TEST_PREFIX  the prefix to create (removed first)
#   QAV_WORK         scratch folder
#   QAV_ICACLS       the stand-in for the system's icacls.exe (tests/installer/icacls_recorder.cpp)
#   WINEARCH         win64 (default) or win32: on 32-bit Windows only the 32-bit half installs
set -u
: "${QAV_SETUP:?}" "${QAV_CHECK32:?}" "${QAV_CHECK64:?}" "${QAV_MAKE:?}" "${QAV_VERSION_H:?}"
: "${QAV_DLL32:?}" "${QAV_DLL64:?}" "${QAV_README:?}" "${QAV_WINE_START:?}"
: "${QAV_TEST_PREFIX:?}" "${QAV_WORK:?}" "${QAV_ICACLS:?}"
arch=${WINEARCH:-win64}

failures=0
say() { printf '%s\n' "$*"; }
pass() { say "ok   $1"; }
fail() { say "FAIL $1"; failures=$((failures + 1)); }

define() { sed -n "s/^#define $1 \"\\(.*\\)\"\$/\\1/p" "$QAV_VERSION_H"; }
product=$(define QAV_PRODUCT_NAME)
version=$(define QAV_VERSION_TEXT)
publisher=$(define QAV_PUBLISHER)
driver_key="ASIO QAV_DAC Driver"
asio_key='SOFTWARE\ASIO'
uninst_key="SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$product"

for f in "$QAV_SETUP" "$QAV_CHECK32" "$QAV_CHECK64"; do
  [ -f "$f" ] || { say "FAIL $f is missing: build both trees, then the installer (scripts/build)"; exit 1; }
done

# ---- the prefix ---------------------------------------------------------------------------
export WINEPREFIX="$QAV_TEST_PREFIX" WINEDEBUG=-all WINEARCH="$arch"
# winemenubuilder would copy the start menu entries into the desktop of the machine running the test.
# icacls.exe: the recorder put in place of Wine's below.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d;icacls.exe=n"
rm -rf "$WINEPREFIX" "$QAV_WORK"
mkdir -p "$QAV_WORK"
trap 'wineserver -k 2>/dev/null || true' EXIT
"$QAV_WINE_START" "$WINEPREFIX" >/dev/null || { say "FAIL wine prefix $WINEPREFIX"; exit 1; }

# Wine's icacls.exe does nothing: the recorder takes its place in the system folder the 32-bit
# installer sees (SysWOW64 on 64-bit Windows) and writes each call to icacls_log.
sysdir=$([ "$arch" = win32 ] && echo system32 || echo syswow64)
cp "$QAV_ICACLS" "$WINEPREFIX/drive_c/windows/$sysdir/icacls.exe" || { say "FAIL icacls stand-in"; exit 1; }
icacls_log="$QAV_WORK/icacls.log"
export QAV_ICACLS_LOG="Z:$(printf '%s' "$icacls_log" | tr '/' '\\')"
# What locking a folder asks for, in order: Administrators own it, every explicit entry goes,
# then the folder's own: inheritance off, three entries that all inherit. The first two take
# what it holds along (/T) only for the earlier installation's folder: a new or empty one is
# locked by itself, so that nothing planted in it meanwhile is followed.
lock_calls() { # FOLDER [/T]
  printf '"%s" /setowner *S-1-5-32-544 %s/C /Q\n' "$1" "${2:+$2 }"
  printf '"%s" /reset %s/C /Q\n' "$1" "${2:+$2 }"
  printf '"%s" /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX /Q\n' "$1"
}
icacls_calls() { [ -f "$icacls_log" ] && tr -d '\r' <"$icacls_log" | cut -d'|' -f2-; }
icacls_entries() { [ -f "$icacls_log" ] && tr -d '\r' <"$icacls_log" | cut -d'|' -f1 | tr '\n' ' '; }

# Program Files of the machine's own architecture, on both kinds of Windows.
dir_win="C:\\Program Files\\$product"
dir_unix="$WINEPREFIX/drive_c/Program Files/$product"
# The start menu of all users.
menu_win="C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\$product"
menu_unix="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$product"
views=$([ "$arch" = win32 ] && echo 32 || echo "32 64")
dll_win() { [ "$1" = 32 ] && printf '%s\\x86\\qavasio.dll' "$dir_win" || printf '%s\\x64\\qavasio.dll' "$dir_win"; }
lower() { printf '%s' "$1" | tr 'A-Z' 'a-z'; }

# check BITS ARGS...: runs that architecture's install_check; output without carriage returns.
check() { b=$1; shift; eval "exe=\$QAV_CHECK$b"; wine "$exe" "$@" 2>&1 | tr -d '\r'; }
check_rc() { b=$1; shift; eval "exe=\$QAV_CHECK$b"; wine "$exe" "$@" >/dev/null 2>&1; echo $?; }
# The programs list lives in the machine's native view.
native=$([ "$arch" = win32 ] && echo 32 || echo 64)

run_setup() { # SETUP [ARGS...]: runs it silently, echoes its exit code
  s=$1; shift; wine "$s" /S "$@" >/dev/null 2>&1; echo $?
}
# The uninstaller runs from a copy, as NSIS itself would do, but waited for: _?= keeps it from
# re-launching itself, and being outside the folder it can remove the folder. Echoes its exit code.
run_uninstall() {
  cp "$dir_unix/uninstall.exe" "$WINEPREFIX/drive_c/windows/temp/qav-uninstall.exe"
  wine cmd /c "C:\\windows\\temp\\qav-uninstall.exe /S _?=$dir_win" >/dev/null 2>&1; echo $?
}

clsid=""
expect_installed() { # WHEN
  when=$1
  for f in README.txt uninstall.exe; do
    [ -f "$dir_unix/$f" ] && pass "$when: $f" || fail "$when: $f missing"
  done
  # The owner's README, as Windows text: no build commands in it.
  if tr -d '\r' <"$dir_unix/README.txt" | cmp -s - "$QAV_README" && grep -q "$(printf '\r')\$" "$dir_unix/README.txt"; then
    pass "$when: README.txt is the owner's README with Windows line ends"
  else
    fail "$when: README.txt is not the owner's README as Windows text"
  fi
  grep -q '"ASIO QAV_DAC Driver"' "$dir_unix/README.txt" && ! grep -qE 'apt-get|scripts/|cmake' "$dir_unix/README.txt" \
    && pass "$when: README.txt names the driver and no developer command" || fail "$when: README.txt reads like the developer one"
  [ ! -e "$dir_unix/README.md" ] && pass "$when: no developer README.md" || fail "$when: README.md installed"
  # Each subfolder holds exactly the shipped file of its architecture.
  same() { # INSTALLED BUILT
    cmp -s "$dir_unix/$1" "$2" && pass "$when: $1 is $2" || fail "$when: $1 is not $2"
  }
  # qavplay.exe as packed: stripped of its debug information.
  stripped() { # INSTALLED
    n=$("${QAV_OBJDUMP:-objdump}" -h "$dir_unix/$1" 2>/dev/null | grep -c ' \.debug')
    [ "$n" = 0 ] && pass "$when: $1 has no debug sections ($(wc -c <"$dir_unix/$1") bytes)" \
      || fail "$when: $1 has $n debug sections"
  }
  same x86/qavasio.dll "$QAV_DLL32"
  [ -z "${QAV_PLAY32:-}" ] || { same x86/qavplay.exe "$QAV_PLAY32"; stripped x86/qavplay.exe; }
  if [ "$arch" = win32 ]; then
    [ ! -e "$dir_unix/x64" ] && pass "$when: no x64 folder on 32-bit Windows" || fail "$when: x64 folder on 32-bit Windows"
  else
    same x64/qavasio.dll "$QAV_DLL64"
    [ -z "${QAV_PLAY64:-}" ] || { same x64/qavplay.exe "$QAV_PLAY64"; stripped x64/qavplay.exe; }
  fi

  # The start menu entry for qavplay's help: cmd in the folder of the machine's qavplay, which
  # it leaves open (/k). Run here with /c, it prints the help.
  if [ -n "${QAV_PLAY32:-}" ]; then
    tool_dir="$dir_win\\$([ "$arch" = win32 ] && echo x86 || echo x64)"
    link=$(check 32 shortcut "$menu_win\\qavplay help.lnk")
    target=$(printf '%s\n' "$link" | sed -n 1p) args=$(printf '%s\n' "$link" | sed -n 2p) wd=$(printf '%s\n' "$link" | sed -n 3p)
    case "$(lower "$target")" in *\\cmd.exe) pass "$when: start menu 'qavplay help' runs $target" ;;
      *) fail "$when: start menu 'qavplay help': target \"$target\"" ;; esac
    [ "$args" = '/k "qavplay.exe help"' ] && [ "$wd" = "$tool_dir" ] \
      && pass "$when: start menu 'qavplay help': $args in $wd" || fail "$when: start menu 'qavplay help': \"$args\" in \"$wd\""
    # Wine starts a program in the Windows folder of the Unix one it is started in.
    help=$(cd "$dir_unix/$([ "$arch" = win32 ] && echo x86 || echo x64)" && wine cmd /c "qavplay.exe help" 2>&1 | tr -d '\r')
    case $help in *"qavplay play"*) pass "$when: the entry's command prints qavplay's help" ;;
      *) fail "$when: the entry's command printed: $help" ;; esac
    # The settings entry: the same qavplay, opening the driver's panel.
    link=$(check 32 shortcut "$menu_win\\QAV_DAC ASIO settings.lnk")
    target=$(printf '%s\n' "$link" | sed -n 1p) args=$(printf '%s\n' "$link" | sed -n 2p)
    [ "$(lower "$target")" = "$(lower "$tool_dir\\qavplay.exe")" ] && [ "$args" = 'panel --driver "ASIO QAV_DAC Driver"' ] \
      && pass "$when: start menu 'QAV_DAC ASIO settings': $target $args" \
      || fail "$when: start menu 'QAV_DAC ASIO settings': \"$target\" \"$args\""
  fi

  for v in $views; do
    c=$(check $v value $v HKLM "$asio_key\\$driver_key" CLSID)
    case $c in {*}) pass "$when: $v-bit driver key, CLSID $c" ;; *) fail "$when: $v-bit driver key: $c" ;; esac
    [ -z "$clsid" ] && clsid=$c
    d=$(check $v value $v HKLM "$asio_key\\$driver_key" Description)
    [ -n "$d" ] && pass "$when: $v-bit description \"$d\"" || fail "$when: $v-bit description missing"
    s=$(check $v value $v HKCR "CLSID\\$clsid\\InprocServer32" "")
    want=$(lower "$(dll_win $v)")
    [ "$s" = "$want" ] && pass "$when: $v-bit class key names $s" || fail "$when: $v-bit class key names \"$s\", expected \"$want\""
    h=$(check $v host "$driver_key" "$(dll_win $v)")
    case $h in "host: created"*) pass "$when: $v-bit host: ${h#host: }" ;; *) fail "$when: $v-bit host: $h" ;; esac
  done

  for name in DisplayName DisplayVersion Publisher UninstallString QuietUninstallString EstimatedSize; do
    got=$(check $native value $native HKLM "$uninst_key" $name)
    [ -n "$got" ] && pass "$when: programs list $name = $got" || fail "$when: programs list $name missing"
  done
  [ "$(check $native value $native HKLM "$uninst_key" DisplayVersion)" = "$version" ] \
    || fail "$when: programs list version is not $version"
  [ "$(check $native value $native HKLM "$uninst_key" UninstallString)" = "\"$dir_win\\uninstall.exe\"" ] \
    || fail "$when: programs list uninstall command names another file"
}

expect_nothing() { # WHEN
  when=$1
  [ ! -e "$dir_unix" ] && pass "$when: no product folder" || fail "$when: left $(cd "$dir_unix" && find . -type f | tr '\n' ' ')"
  [ ! -e "$menu_unix" ] && pass "$when: no start menu folder" || fail "$when: start menu left $(cd "$menu_unix" && ls | tr '\n' ' ')"
  for v in $views; do
    [ "$(check_rc $v key $v HKLM "$asio_key\\$driver_key")" = 1 ] && pass "$when: no $v-bit driver key" \
      || fail "$when: $v-bit driver key left"
    if [ -n "$clsid" ]; then
      [ "$(check_rc $v key $v HKCR "CLSID\\$clsid")" = 1 ] && pass "$when: no $v-bit class key" \
        || fail "$when: $v-bit class key left"
    fi
  done
  [ "$(check_rc $native key $native HKLM "$uninst_key")" = 1 ] && pass "$when: no programs list entry" \
    || fail "$when: programs list entry left"
}

# The installer, its uninstaller and both DLLs name the same product, version and publisher.
expect_version() { # WHAT FILE
  r=$(check 32 version "$2" "$product" "$version" "$publisher")
  [ -z "$r" ] && pass "$1 version resource: $product $version, $publisher" || fail "$1 version resource: $r"
}
expect_version installer "$QAV_SETUP"

# ---- install, install again ----------------------------------------------------------------
rm -f "$icacls_log"
rc=$(run_setup "$QAV_SETUP")
[ "$rc" = 0 ] && pass "silent install exits 0" || fail "silent install exits $rc"
expect_installed "install"
[ -z "$(icacls_calls)" ] && pass "install: Program Files keeps its own permissions (no icacls)" \
  || fail "install: icacls ran on the default folder: $(icacls_calls)"
expect_version uninstaller "$dir_unix/uninstall.exe"
expect_version "x86 DLL" "$dir_unix/x86/qavasio.dll"
[ "$arch" = win32 ] || expect_version "x64 DLL" "$dir_unix/x64/qavasio.dll"

rc=$(run_setup "$QAV_SETUP")
[ "$rc" = 0 ] && pass "install over it exits 0" || fail "install over it exits $rc"
expect_installed "reinstall"

# ---- registration failures -----------------------------------------------------------------
# A DLL that cannot load makes regsvr32 fail. Over an installation (the 32-bit one, registered
# first) and on a clean machine (the 64-bit one, after the 32-bit one registered).
printf 'not a DLL\n' >"$QAV_WORK/qavasio.dll"
make_broken() { # OUT DLL32 DLL64
  "$QAV_MAKE" "$QAV_VERSION_H" "$1" "$2" "$3" "$QAV_README" >/dev/null 2>&1 || fail "building $1"
}
make_broken "$QAV_WORK/broken32.exe" "$QAV_WORK/qavasio.dll" "$QAV_DLL64"
rc=$(run_setup "$QAV_WORK/broken32.exe")
[ "$rc" != 0 ] && pass "broken 32-bit DLL over an installation: exit $rc" || fail "broken 32-bit DLL: exit 0"
expect_nothing "broken 32-bit DLL"

if [ "$arch" != win32 ]; then
  make_broken "$QAV_WORK/broken64.exe" "$QAV_DLL32" "$QAV_WORK/qavasio.dll"
  rc=$(run_setup "$QAV_WORK/broken64.exe")
  [ "$rc" != 0 ] && pass "broken 64-bit DLL on a clean machine: exit $rc" || fail "broken 64-bit DLL: exit 0"
  expect_nothing "broken 64-bit DLL"
fi

# A file that cannot be written (a host holding the DLL, here a folder in the file's place)
# aborts the install instead of being skipped, and everything else is taken back.
rc=$(run_setup "$QAV_SETUP")
[ "$rc" = 0 ] || fail "install before the unwritable file exits $rc"
rm -f "$dir_unix/README.txt" && mkdir "$dir_unix/README.txt"
rc=$(run_setup "$QAV_SETUP")
[ "$rc" != 0 ] && pass "unwritable file over an installation: exit $rc" || fail "unwritable file: exit 0"
left=$(cd "$dir_unix" 2>/dev/null && find . -type f | tr '\n' ' ')
[ -z "$left" ] && pass "unwritable file: no file left" || fail "unwritable file: left $left"
rmdir "$dir_unix/README.txt" "$dir_unix" 2>/dev/null
expect_nothing "unwritable file"

# ---- uninstall -----------------------------------------------------------------------------
rc=$(run_setup "$QAV_SETUP")
[ "$rc" = 0 ] && pass "install after the failures exits 0" || fail "install after the failures exits $rc"
rc=$(run_uninstall)
[ "$rc" = 0 ] && pass "silent uninstall exits 0" || fail "silent uninstall exits $rc"
expect_nothing "uninstall"
for v in $views; do
  [ "$(check_rc $v key $v HKLM "$asio_key")" = 0 ] && pass "uninstall: $v-bit ASIO key kept" \
    || fail "uninstall: $v-bit ASIO key removed"
done

# A folder of the owner's choice (/D=) is where an install over it goes, and what the
# uninstaller removes.
default_win=$dir_win default_unix=$dir_unix
dir_win='C:\QavDrivers' dir_unix="$WINEPREFIX/drive_c/QavDrivers"
rm -f "$icacls_log"
rc=$(run_setup "$QAV_SETUP" "/D=$dir_win")
[ "$rc" = 0 ] && pass "install with /D= exits 0" || fail "install with /D= exits $rc"
expect_installed "own folder"
# Locked before anything went in: the folder was empty at each of the three calls.
[ "$(icacls_calls)" = "$(lock_calls "$dir_win")" ] && [ "$(icacls_entries)" = "0 0 0 " ] \
  && pass "own folder: locked while still empty" \
  || fail "own folder: icacls calls (entries $(icacls_entries)): $(icacls_calls)"
rm -f "$icacls_log"
rc=$(run_setup "$QAV_SETUP")
[ "$rc" = 0 ] && pass "install over it without /D= exits 0" || fail "install over it without /D= exits $rc"
expect_installed "own folder, again"
# Locked again, what it holds included, before the installed DLLs are run to unregister them.
[ "$(icacls_calls)" = "$(lock_calls "$dir_win" /T)" ] && pass "own folder, again: locked again" \
  || fail "own folder, again: icacls calls: $(icacls_calls)"
# Named with /D= as well: the earlier installation's folder holds its files, and it goes on.
rm -f "$icacls_log"
rc=$(run_setup "$QAV_SETUP" "/D=$dir_win")
[ "$rc" = 0 ] && pass "own folder named with /D= again exits 0" || fail "own folder named with /D= again exits $rc"
expect_installed "own folder named again"
[ "$(icacls_calls)" = "$(lock_calls "$dir_win" /T)" ] && pass "own folder named again: locked again" \
  || fail "own folder named again: icacls calls: $(icacls_calls)"

# A folder given with /D= that already holds something and is not the earlier installation's
# is refused before anything runs: locking it would make Administrators own what it holds and
# follow links planted there. What it holds stays as it was, icacls never runs, and the
# installation in place is left alone. One case a line: what the folder holds.
foreign_win='C:\QavForeign' foreign_unix="$WINEPREFIX/drive_c/QavForeign"
snapshot() { (cd "$1" && find . -printf '%p %s %T@\n' | sort && find . -type f | sort | xargs cat); }
while IFS='|' read -r what paths; do
  rm -rf "$foreign_unix"
  for p in $paths; do
    mkdir -p "$foreign_unix/$(dirname "$p")" && printf 'mine: %s\n' "$p" >"$foreign_unix/$p"
  done
  before=$(snapshot "$foreign_unix")
  rm -f "$icacls_log"
  rc=$(run_setup "$QAV_SETUP" "/D=$foreign_win")
  [ "$rc" = 2 ] && pass "foreign folder ($what): refused, exit 2" || fail "foreign folder ($what): exit $rc"
  [ "$(snapshot "$foreign_unix")" = "$before" ] && pass "foreign folder ($what): untouched" \
    || fail "foreign folder ($what): now holds $(cd "$foreign_unix" && find . | tr '\n' ' ')"
  [ -z "$(icacls_calls)" ] && pass "foreign folder ($what): no icacls" \
    || fail "foreign folder ($what): icacls calls: $(icacls_calls)"
  [ "$(check $native value $native HKLM "$uninst_key" UninstallString)" = "\"$dir_win\\uninstall.exe\"" ] \
    && pass "foreign folder ($what): the programs list still names $dir_win" \
    || fail "foreign folder ($what): the programs list changed"
done <<CASES
a user's file named as one of ours|README.txt
only a subfolder with a file|letters/mine.txt
files laid out as ours|x86/qavasio.dll x64/qavasio.dll uninstall.exe
CASES
rm -rf "$foreign_unix"

# Another user who may still write a new or empty folder plants something there (a junction,
# in earnest) while the installer locks it: the recorder does so during its first call. Once
# locked, the folder is found no longer empty and refused as above; nothing ran on what lies
# below it (no /T), nothing of ours went in, and the installation in place is left alone. One
# case a line: whether the folder was there, empty, before.
installed=$(snapshot "$dir_unix")
while IFS='|' read -r what existing; do
  rm -rf "$foreign_unix"
  [ -z "$existing" ] || mkdir -p "$foreign_unix"
  rm -f "$icacls_log"
  rc=$(QAV_ICACLS_PLANT=planted run_setup "$QAV_SETUP" "/D=$foreign_win")
  [ "$rc" = 2 ] && pass "planted while locking ($what): refused, exit 2" \
    || fail "planted while locking ($what): exit $rc"
  [ "$(icacls_calls)" = "$(lock_calls "$foreign_win")" ] && [ "$(icacls_entries)" = "0 1 1 " ] \
    && pass "planted while locking ($what): the folder alone locked, no /T" \
    || fail "planted while locking ($what): icacls calls (entries $(icacls_entries)): $(icacls_calls)"
  left=$(cd "$foreign_unix" 2>/dev/null && find . -mindepth 1 | tr '\n' ' ')
  [ "$left" = "./planted " ] && pass "planted while locking ($what): nothing of ours in it" \
    || fail "planted while locking ($what): it holds $left"
  [ "$(snapshot "$dir_unix")" = "$installed" ] \
    && [ "$(check $native value $native HKLM "$uninst_key" UninstallString)" = "\"$dir_win\\uninstall.exe\"" ] \
    && pass "planted while locking ($what): the installation in $dir_win untouched" \
    || fail "planted while locking ($what): the installation in $dir_win changed"
done <<CASES
a new folder|
an empty folder made before|yes
CASES
rm -rf "$foreign_unix"
expect_installed "own folder, after the refused ones"
[ ! -e "$default_unix" ] && pass "own folder: nothing in Program Files" || fail "own folder: a second copy in Program Files"
rc=$(run_uninstall)
[ "$rc" = 0 ] && pass "own folder: uninstall exits 0" || fail "own folder: uninstall exits $rc"
expect_nothing "own folder, uninstalled"

# An empty folder that already exists is locked as a new one is, and the driver goes in.
dir_win='C:\QavEmpty' dir_unix="$WINEPREFIX/drive_c/QavEmpty"
mkdir -p "$dir_unix"
rm -f "$icacls_log"
rc=$(run_setup "$QAV_SETUP" "/D=$dir_win")
[ "$rc" = 0 ] && pass "empty existing folder exits 0" || fail "empty existing folder exits $rc"
[ "$(icacls_calls)" = "$(lock_calls "$dir_win")" ] && [ "$(icacls_entries)" = "0 0 0 " ] \
  && pass "empty existing folder: locked while still empty" \
  || fail "empty existing folder: icacls calls (entries $(icacls_entries)): $(icacls_calls)"
expect_installed "empty existing folder"
rc=$(run_uninstall)
[ "$rc" = 0 ] && pass "empty existing folder: uninstall exits 0" || fail "empty existing folder: uninstall exits $rc"
expect_nothing "empty existing folder, uninstalled"

# A folder that cannot be locked is refused: nothing goes in, nothing is registered, and the
# installer stops at the first step that fails.
dir_win='C:\QavUnlocked' dir_unix="$WINEPREFIX/drive_c/QavUnlocked"
rm -f "$icacls_log"
rc=$(QAV_ICACLS_EXIT=5 run_setup "$QAV_SETUP" "/D=$dir_win")
[ "$rc" = 2 ] && pass "a folder that cannot be locked: exit 2" || fail "a folder that cannot be locked: exit $rc"
expect_nothing "a folder that cannot be locked"
[ "$(icacls_calls)" = "$(lock_calls "$dir_win" | sed -n 1p)" ] && pass "a folder that cannot be locked: no step after the failed one" \
  || fail "a folder that cannot be locked: icacls calls: $(icacls_calls)"
dir_win=$default_win dir_unix=$default_unix

# A driver that cannot unregister any more (its file damaged) does not keep the rest in place,
# and the exit code says that something was left.
rc=$(run_setup "$QAV_SETUP")
[ "$rc" = 0 ] || fail "install before the damaged driver exits $rc"
cp "$QAV_WORK/qavasio.dll" "$dir_unix/x86/qavasio.dll"
rc=$(run_uninstall)
[ "$rc" = 2 ] && pass "uninstall with a damaged driver exits 2" || fail "uninstall with a damaged driver exits $rc"
[ ! -e "$dir_unix" ] && pass "damaged driver: no product folder" || fail "damaged driver: product folder left"
[ "$(check_rc $native key $native HKLM "$uninst_key")" = 1 ] && pass "damaged driver: no programs list entry" \
  || fail "damaged driver: programs list entry left"

say "$failures failure(s)"
[ "$failures" = 0 ]
