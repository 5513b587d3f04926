#!/usr/bin/env bash
# Builds what the demo needs (hidcardcmd, hidcardsim and, with scdoc, the man
# pages), then shows hidcardcmd against emulated cards (hidcardsim): the list
# mode, a few commands with their replies, and a few seconds of the
# interactive mode while the emulated inputs move.  Ends by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

# quietly LOG CMD...: runs CMD with its output in LOG; shows LOG whole when
# CMD fails, so every error of the build is on the screen.
quietly() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "FAILED: $* (the whole output is above and in $log)"
    exit 1
  fi
}

echo "== building hidcardcmd and hidcardsim (cmake preset default, directory build/)"
mkdir -p build
quietly build/demo-configure.log cmake --preset default
targets=(hidcardcmd hidcardsim)
if command -v scdoc >/dev/null; then
  targets+=(man)
else
  echo "   (scdoc is not installed, so no man pages: apt-get install scdoc)"
fi
quietly build/demo-build.log cmake --build --preset default -j "${JOBS:-4}" --target "${targets[@]}"
[ ! -f build/man/hidcardcmd.1 ] || echo "   the manual: man build/man/hidcardcmd.1"
export PATH="$PWD/build/bin:$PATH"

# Runs a shell snippet while hidcardsim emulates cards 0 and 2 with moving
# inputs; each command is echoed before its output.
under_sim() { hidcardsim --demo -c 0,2 -- bash -c "set -v; $1"; }

echo "== list mode: the cards present"
under_sim 'hidcardcmd -l'

echo "== one command per run, on the same emulated card 0"
under_sim "
hidcardcmd -c 'set_digital_out 3 1'
hidcardcmd -c 'set_pwm_out 0 512'
hidcardcmd -c 'get_output'
hidcardcmd -c 'get_max_report_interval'
hidcardcmd -c 'set_digital_out 9 1'
sleep 1
hidcardcmd -r"

echo "== interactive mode for 3 seconds: STAT lines follow the moving inputs"
under_sim "
{ sleep 3; echo 'get_digital_in_all'; echo 'get_counter 0'; echo quit; } | hidcardcmd"
