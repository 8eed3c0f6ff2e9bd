#!/usr/bin/env bash
# Runs Windows test programs under Wine: the emulator of the windows preset.
#
#   wine-run.sh PROGRAM.exe [ARGS...]   run one program, exit with its exit code
#   wine-run.sh --stop                  end this test run's Wine (ctest's cleanup fixture)
#
# One Wine prefix and one wineserver serve a whole ctest run. Making a prefix
# costs 10-17 s and ~700 MB, so the first program of a run makes it and every
# later one (test discovery included) reuses it; a persistent wineserver keeps
# each start at a fraction of a second (without one, wineserver outlives every
# program by seconds while holding its output pipe). The run is the nearest
# ctest process above this script: its prefix is made once, under a lock, and
# removed by --stop, or by a later run once that ctest has gone. Outside ctest
# the program gets a prefix of its own, removed when it ends.
#
# KESTROVA_WINE_RUN=own-PID-STARTTIME (the process key of the process that
# owns it, see process_key) names a run of its own instead of the ctest
# run's: a test that changes the prefix for good (an installer) keeps it
# from the other tests. Its owner ends it with --stop; a later run removes it
# once the owner has gone.
#
# Crashes must fail: with the debugger that Wine attaches by default a crashing
# program sometimes exits 0, and a crash dialog waits forever without a user.
# Both are switched off for every process of the prefix.
#
# KESTROVA_WINE_XVFB=1 when the run is made gives it a private Xvfb display
# (found with -displayfd); console programs need none.
set -uo pipefail

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export WINEARCH=win64
root="${TMPDIR:-/tmp}/kestrova-wine-$(id -u)"

die() {
  echo "wine-run: $*" >&2
  exit 125
}

# "PID-STARTTIME" of a process: unique for its lifetime, never reused after.
process_key() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }  # the name in parentheses may hold spaces
  local fields=($stat)
  echo "$1-${fields[19]}"
}

parent_of() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  local fields=($stat)
  echo "${fields[1]}"
}

ctest_run_key() {
  local pid=$PPID
  while [[ $pid -gt 1 ]]; do
    if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == ctest ]]; then
      process_key "$pid"
      return
    fi
    pid=$(parent_of "$pid") || return 1
  done
  return 1
}

# Ends a run's wineserver (and with it every Wine process of the prefix) and
# its display, and removes the run.
remove_run() {
  local dir=$1
  if [[ -d $dir/prefix ]]; then
    WINEPREFIX=$dir/prefix wineserver -k >/dev/null 2>&1
    WINEPREFIX=$dir/prefix wineserver -w >/dev/null 2>&1
  fi
  if [[ -f $dir/xvfb.pid ]]; then
    local pid
    pid=$(cat "$dir/xvfb.pid")
    [[ -n $pid ]] && kill "$pid" 2>/dev/null
  fi
  rm -rf "$dir"
}

# Runs left by ctest processes that are gone (killed, or stopped before their
# cleanup) hold a wineserver and hundreds of megabytes each.
remove_stale_runs() {
  local dir key pid
  for dir in "$root"/run-*; do
    [[ -d $dir ]] || continue
    key=${dir##*/run-}
    key=${key#once-}
    key=${key#own-}
    pid=${key%%-*}
    [[ $(process_key "$pid" 2>/dev/null) == "$key" ]] && continue
    # Another script of the same run may be removing it too; the lock decides.
    (
      exec 8>>"$dir/lock" || exit 0
      flock -n 8 || exit 0
      remove_run "$dir"
    )
  done
}

start_xvfb() {
  local dir=$1
  local fifo=$dir/displayfd
  mkfifo "$fifo" || return 1
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" </dev/null \
    >"$dir/xvfb.log" 2>&1 9>&- &
  echo $! >"$dir/xvfb.pid"
  local number
  if ! read -r -t 30 number <"$fifo"; then
    echo "wine-run: Xvfb did not start; see $dir/xvfb.log" >&2
    return 1
  fi
  echo ":$number" >"$dir/display"
}

# Makes the run's prefix: once per run, before its first program.
make_prefix() {
  local dir=$1
  export WINEPREFIX=$dir/prefix
  # What a killed attempt left behind is useless: a first wine run that is
  # killed leaves a prefix in which nothing loads again.
  if [[ -d $WINEPREFIX ]]; then
    wineserver -k >/dev/null 2>&1 9>&-
    wineserver -w >/dev/null 2>&1 9>&-
    rm -rf "$WINEPREFIX"
  fi
  if [[ ${KESTROVA_WINE_XVFB:-} == 1 && ! -s $dir/display ]]; then
    start_xvfb "$dir" || return 1
  fi
  [[ -s $dir/display ]] && export DISPLAY=$(cat "$dir/display")
  if ! wineboot -i </dev/null >"$dir/wineboot.log" 2>&1 9>&-; then
    echo "wine-run: wineboot -i failed; see $dir/wineboot.log" >&2
    return 1
  fi
  # A crash prints its report instead of opening a dialog that nobody will
  # answer; with no window manager, Managed=N spares every hide a ~2 s wait.
  cat >"$dir/settings.reg" <<'EOF'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
EOF
  if ! wine regedit /S "$(winepath -w "$dir/settings.reg" 2>/dev/null 9>&-)" </dev/null \
    >>"$dir/wineboot.log" 2>&1 9>&-; then
    echo "wine-run: could not write the prefix's settings; see $dir/wineboot.log" >&2
    return 1
  fi
  wineserver -w 9>&-
  # The persistent server, and the prefix's own services started now with no
  # terminal, pipe or lock of a test attached to them.
  wineserver -p </dev/null >/dev/null 2>&1 9>&-
  wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
  touch "$dir/ready"
}

mkdir -p "$root" || die "cannot make $root"

if [[ -n ${KESTROVA_WINE_RUN:-} && ! ${KESTROVA_WINE_RUN} =~ ^own-[0-9]+-[0-9]+$ ]]; then
  die "KESTROVA_WINE_RUN must be own-PID-STARTTIME"
fi

own_run_key() {
  [[ -n ${KESTROVA_WINE_RUN:-} ]] || return 1
  echo "$KESTROVA_WINE_RUN"
}

if [[ ${1:-} == --stop ]]; then
  key=$(own_run_key) || key=$(ctest_run_key) ||
    die "--stop is for ctest's cleanup of a test run"
  dir=$root/run-$key
  if [[ -d $dir ]]; then
    exec 9>>"$dir/lock"
    flock 9
    remove_run "$dir"
  fi
  exit 0
fi

[[ $# -ge 1 ]] || die "usage: wine-run.sh PROGRAM.exe [ARGS...] | --stop"
command -v wine >/dev/null || die "wine is not installed (scripts/test.sh installs it)"

once=false
if key=$(own_run_key); then
  :
elif ! key=$(ctest_run_key); then
  key=once-$(process_key $$)
  once=true
fi
dir=$root/run-$key

exec 9>/dev/null
if [[ ! -e $dir/ready ]]; then
  remove_stale_runs
  mkdir -p "$dir" || die "cannot make $dir"
  exec 9>>"$dir/lock"
  flock 9
  if [[ ! -e $dir/ready ]]; then
    make_prefix "$dir" || {
      [[ $once == true ]] && remove_run "$dir"
      exit 125
    }
  fi
  exec 9>&-
fi

export WINEPREFIX=$dir/prefix
[[ -s $dir/display ]] && export DISPLAY=$(cat "$dir/display")

if [[ $once == true ]]; then
  wine "$@"
  status=$?
  remove_run "$dir"
  exit "$status"
fi

# KESTROVA_WINE_RETRY=1 (the unit tests): once in a few thousand starts on a
# busy machine wine has ended within a few milliseconds with a failure and
# without a word, before the program ran (no test program gets that far in
# under a tenth of a second). Such a start is made once more, and said; a
# program that does fail fails again. Without it the script becomes Wine, as
# the end-to-end tests need (they read the prefix from the process they
# started).
if [[ ${KESTROVA_WINE_RETRY:-} == 1 ]]; then
  started=${EPOCHREALTIME/[.,]/}
  wine "$@"
  status=$?
  elapsed=$(((${EPOCHREALTIME/[.,]/} - started) / 1000))
  if [[ $status -ne 0 && $elapsed -lt 60 ]]; then
    echo "wine-run: wine ended with status $status after $elapsed ms, before the program ran; starting it once more" >&2
    exec wine "$@"
  fi
  exit "$status"
fi
exec wine "$@"
