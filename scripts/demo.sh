#!/usr/bin/env bash
# Builds the tree, then shows hidcardcmd against emulated cards (hidcardsim):
# the list mode, a few commands with their replies, and a few seconds of the
# interactive mode while the emulated inputs move.  Ends by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== building (cmake preset default)"
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-4}" | tail -n 1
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
