#!/bin/sh
# venv_test.sh PYTHON SOURCE_DIR BIN_DIR LIBRARY: the binding installed with
# pip into a fresh virtual environment of PYTHON (no system site-packages),
# offline: pip takes setuptools and wheel from Debian's wheels in
# /usr/share/python-wheels (python3-venv, python3-wheel-whl), never from an
# index.  The installed package must drive an emulated card through the
# library named by HIDCARD_LIBRARY, and say where it looked without it.
set -eu
python=$1 src=$2 bin=$3 library=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/hidcard-venv.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

"$python" -m venv "$work/venv" || fail "$python -m venv (apt-get install python3-venv)"
# pip builds in the directory it is given: a copy keeps the source tree clean.
cp -r "$src/python" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info
export PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
# The build uses the venv's own setuptools (a Debian wheel would not fit
# another interpreter, such as pyenv's) and Debian's wheel package.
pip() { "$work/venv/bin/python" -m pip "$@" >>"$work/pip.log" 2>&1 ||
    { cat "$work/pip.log"; fail "pip $* (needs python3-venv and python3-wheel-whl)"; }; }
pip install --no-index --find-links /usr/share/python-wheels wheel
pip install --no-index --no-build-isolation "$work/src"

cd /
where=$("$work/venv/bin/python" -c 'import hidcard; print(hidcard.__file__)')
case $where in
"$work/venv/"*) ;;
*) fail "the venv imports hidcard from $where, not from its own site-packages" ;;
esac
[ -f "$(dirname "$where")/py.typed" ] || fail "py.typed is not installed"

drive='
import hidcard
with hidcard.Card(0) as card:
    card.set_digital_out(3, True)
    card.query_output()
    print(card.get_output())'
out=$(HIDCARD_LIBRARY=$library "$bin/hidcardsim" -c 0 -- "$work/venv/bin/python" -c "$drive")
[ "$out" = "Output(digital=8, pwm0=0, pwm1=0)" ] || fail "the installed binding printed '$out'"

# The system's search finds it as any library (here through LD_LIBRARY_PATH).
name=$(env -u HIDCARD_LIBRARY LD_LIBRARY_PATH="$(dirname "$library")" "$work/venv/bin/python" -c \
    'import hidcard; print(hidcard.load_library()._name)')
[ "$name" = libhidcard.so.1 ] || fail "the system's search loaded '$name'"

# Outside the source tree and without the variable, only the system's
# search is left; where hidcard is not installed the error names it.
err=$(env -u HIDCARD_LIBRARY "$work/venv/bin/python" -c 'import hidcard; hidcard.load_library()' 2>&1) ||
    case $err in
    *"the system's search"*HIDCARD_LIBRARY*) ;;
    *) fail "the error does not say where it looked: $err" ;;
    esac
echo "venv: pip install of the binding and a card driven through it: all checks passed"
