#!/usr/bin/env python3
"""check_readme.py [--quick] [--build DIR] [README]: run or compile every code
block of README.md, as its marker says, and print one line per block.

THE CONVENTION (for everyone who adds a block to README.md)

Every code block is fenced (``` with an info string: sh, c, python, text)
and the line before it (blank lines between are allowed) is a marker

    <!-- check: KIND [OPTION ...] [-- REASON] -->

that says how the block is checked.  A fenced block without a marker, a
marker without a block, and an indented (four-space) code block are errors,
so that no block goes unchecked by mistake.  The kinds:

  run         a bash script (set -e), run from the source tree with build/bin
              on PATH.  Options:
                sim=CARDS    under hidcardsim -c CARDS (HIDCARD_SIM_DIR set)
                each         every command line (with its \\ continuations) is
                             run on its own, with an empty standard input
                interrupt=S  (with each) Ctrl-C after S seconds: the command
                             must end by itself with status 0
                prog         in a scratch directory holding prog.c (the last
                             c block), build/ (the build tree) and hidcard/
                             (the header's directory), as in the source tree
                installed    in a scratch directory holding prog.c, with the
                             build tree installed into a scratch prefix that
                             PATH, PKG_CONFIG_PATH and LD_LIBRARY_PATH name
                scratch      'sudo' installs into a scratch root instead of the
                             machine: sudo cmake --install gets DESTDIR, sudo
                             apt-get install ./X.deb unpacks X.deb, sudo
                             apt-get install PKGS checks PKGS as the apt kind
                             does; any other sudo command is refused, except
                             sudo ldconfig, which is shown and left out
                expect=GLOB  (with scratch) a file the scratch root must hold
                slow         builds a tree (or writes outside scratch space,
                             as REASON says): run by the CI step, not by ctest
  transcript  lines beginning with "$ " are commands, run as for run (sim=
              works); the lines after each are its exact output ("..."
              stands for any number of lines)
  c           a complete C11 program: compiled with -Wall -Wextra -Werror
              against the build tree and run (sim=CARDS, default 0)
  python      a Python 3 program, run from the source tree with
              PYTHONPATH=python and no other variable (sim=CARDS, default 0)
  apt         SUDO=...; $SUDO apt-get update && $SUDO apt-get install -y PKGS
              && COMMAND: every PKG must exist in Debian (apt-cache) and be
              installed by CI (.ci/run); then COMMAND is checked as then= says:
                then=run         run as the run kind would (slow)
                then=ci:STEP     COMMAND is what .ci/steps/STEP runs
  syntax      bash -n only; the REASON (needs root, a real card, an hour...)
              is printed with the result, and is required
  screen      a terminal screen shown for reading (a session a person had at
              a terminal), not run: the REASON names the GoogleTest
              (Suite.Name) under tests/ that drives such a session on a
              pseudo-terminal, and that test must exist

--quick (the ctest test) leaves out the slow blocks and apt-cache, and runs
in a scratch view of the source tree whose build/ is the tree under test;
without it (CI, .ci/steps/80-readme.sh) every block runs in the source tree
itself with its build/.
"""

from __future__ import annotations

import argparse
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

FENCE = re.compile(r"^(\s*)```\s*([\w+-]*)\s*$")
MARKER = re.compile(r"^\s*<!--\s*check:\s*(.*?)\s*-->\s*$")
KINDS = ("run", "transcript", "c", "python", "apt", "syntax", "screen")
TIMEOUT = 600


class Failed(Exception):
    """A block did not do what its marker says."""


class LeftToCi(Exception):
    """A slow block that --quick does not run (the CI step does)."""


@dataclass
class Block:
    line: int  # of the fence, 1-based
    kind: str
    options: dict[str, str]
    reason: str
    text: str
    language: str = ""
    notes: list[str] = field(default_factory=list)


def parse(path: str) -> list[Block]:
    """The marked blocks of path; raises Failed on any block the convention misses."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks, errors = [], []
    pending = None  # the marker waiting for its block: (line, text)
    fence = None  # the open block: (line, indent, marker text or None, language)
    body: list[str] = []
    previous_blank = True
    for number, line in enumerate(lines, 1):
        opening = FENCE.match(line)
        if fence is not None:
            if opening and opening.group(2) == "" and len(opening.group(1)) <= len(fence[1]):
                if fence[2] is not None:
                    try:
                        kind, options, reason = parse_marker(fence[2])
                        text = "\n".join(b[len(fence[1]):] for b in body) + "\n"
                        blocks.append(Block(fence[0], kind, options, reason, text, fence[3]))
                    except Failed as err:
                        errors.append(f"{path}:{fence[0]}: {err}")
                fence, body = None, []
            else:
                body.append(line)
        elif MARKER.match(line):
            if pending is not None:
                errors.append(f"{path}:{pending[0]}: a check marker without a code block")
            pending = (number, MARKER.match(line).group(1))
        elif opening:
            if pending is None:
                errors.append(f"{path}:{number}: a code block without a check marker")
            fence = (number, opening.group(1), pending and pending[1], opening.group(2))
            pending = None
        elif line.strip():
            if pending is not None:
                errors.append(f"{path}:{pending[0]}: a check marker without a code block")
                pending = None
            if line.startswith("    ") and previous_blank:
                errors.append(f"{path}:{number}: an indented code block: fence it and mark it")
        previous_blank = not line.strip()
    if fence is not None:
        errors.append(f"{path}:{fence[0]}: a code block that is never closed")
    if pending is not None:
        errors.append(f"{path}:{pending[0]}: a check marker without a code block")
    if errors:
        raise Failed("\n".join(errors))
    return blocks


def parse_marker(text: str) -> tuple[str, dict[str, str], str]:
    head, _, reason = text.partition(" -- ")
    words = head.split()
    if not words or words[0] not in KINDS:
        raise Failed(f"unknown check kind in '{text}' (one of {', '.join(KINDS)})")
    options = {}
    for word in words[1:]:
        key, _, value = word.partition("=")
        options[key] = value
    if words[0] == "syntax" and not reason.strip():
        raise Failed("a syntax-only check needs its reason: <!-- check: syntax -- REASON -->")
    return words[0], options, reason.strip()


# ---- where the blocks run ----

class Place:
    """The source tree the blocks see, the build tree, and scratch space."""

    def __init__(self, source: str, build: str, quick: bool):
        self.source, self.build, self.quick = source, build, quick
        self.scratch = tempfile.mkdtemp(prefix="hidcard-readme-")
        if quick:
            # A view of the source tree whose build/ is the tree under test;
            # nothing a block writes lands in the real source tree.
            self.root = os.path.join(self.scratch, "tree")
            os.mkdir(self.root)
            for name in os.listdir(source):
                if name != "build" and not name.startswith("."):
                    os.symlink(os.path.join(source, name), os.path.join(self.root, name))
            os.symlink(build, os.path.join(self.root, "build"))
        else:
            self.root = source
        self.last_c = None
        self.prefix = None

    def env(self, extra: dict[str, str] | None = None) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items()
               if k not in ("HIDCARD_SIM_DIR", "HIDCARD_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
        env["PATH"] = os.path.join(self.root, "build", "bin") + os.pathsep + env.get("PATH", "")
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        env.update(extra or {})
        return env

    def sim(self, options: dict[str, str], default: str | None = None) -> list[str]:
        cards = options.get("sim", default)
        if cards is None:
            return []
        return [os.path.join(self.build, "bin", "hidcardsim"), "-c", cards, "--"]

    def installed(self) -> str:
        """A scratch prefix holding the build tree installed (made once)."""
        if self.prefix is None:
            self.prefix = os.path.join(self.scratch, "prefix")
            run_checked(["cmake", "--install", self.build, "--prefix", self.prefix], self.env())
        return self.prefix

    def close(self) -> None:
        shutil.rmtree(self.scratch, ignore_errors=True)


def run_checked(argv: list[str], env: dict[str, str], cwd: str | None = None,
                interrupt: float | None = None) -> str:
    """Run argv with an empty standard input; its output, or Failed with the
    output when it fails or does not end in time."""
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        if interrupt is not None:
            try:
                out, _ = proc.communicate("", timeout=interrupt)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C reaches the whole group
                out, _ = proc.communicate(timeout=30)
        else:
            out, _ = proc.communicate("", timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        raise Failed(f"{shlex.join(argv)} did not end in time; its output:\n{out}")
    if proc.returncode != 0:
        raise Failed(f"{shlex.join(argv)} exited {proc.returncode}; its output:\n{out}")
    return out


def command_lines(text: str) -> list[str]:
    """The block's commands: lines joined over their \\ continuations, no comments."""
    commands, current = [], ""
    for line in text.splitlines():
        current += line[:-1] + " " if line.endswith("\\") else line
        if not line.endswith("\\"):
            if current.strip() and not current.lstrip().startswith("#"):
                commands.append(current)
            current = ""
    return commands


# ---- the kinds ----

SCRATCH_SUDO = r'''
sudo() {
    case "$1 $2" in
    "cmake --install") DESTDIR="$SCRATCH_ROOT" "$@" ;;
    "apt-get install")
        shift 2
        for arg in "$@"; do
            case $arg in
            -*) ;;
            *.deb) echo "(scratch root) unpacking $arg"; dpkg-deb -x "$arg" "$SCRATCH_ROOT" ;;
            *) "$CHECK_PACKAGES" "$arg" ;;
            esac
        done ;;
    "ldconfig "*) echo "(scratch root) left out: sudo $*" ;;
    *) echo "sudo $* is not allowed in a scratch-root block"; return 1 ;;
    esac
}
'''


def check_run(block: Block, place: Place) -> str:
    if "slow" in block.options and place.quick:
        raise LeftToCi(f"{block.reason or 'it builds a tree'}: .ci/steps/80-readme.sh runs it")
    env = place.env()
    cwd = place.root
    if "installed" in block.options or "prog" in block.options:
        cwd = tempfile.mkdtemp(dir=place.scratch)
        if place.last_c is None:
            raise Failed("a 'prog' or 'installed' block needs a c block before it (its prog.c)")
        with open(os.path.join(cwd, "prog.c"), "w") as f:
            f.write(place.last_c)
    if "prog" in block.options:
        os.symlink(place.build, os.path.join(cwd, "build"))
        os.symlink(os.path.join(place.source, "hidcard"), os.path.join(cwd, "hidcard"))
    if "installed" in block.options:
        prefix = place.installed()
        pc = [os.path.join(d, "pkgconfig") for d in lib_dirs(prefix)]
        env = place.env({"PATH": os.path.join(prefix, "bin") + os.pathsep + env["PATH"],
                         "PKG_CONFIG_PATH": os.pathsep.join(pc),
                         "LD_LIBRARY_PATH": os.pathsep.join(lib_dirs(prefix))})
    prologue = "set -e\n"
    if "scratch" in block.options:
        root = tempfile.mkdtemp(dir=place.scratch)
        env["SCRATCH_ROOT"] = root
        prologue += SCRATCH_SUDO.replace('"$CHECK_PACKAGES"', f"{shlex.quote(sys.executable)} "
                                         f"{shlex.quote(os.path.abspath(__file__))} --check-package")
    sim = place.sim(block.options)
    if "each" in block.options:
        interrupt = float(block.options["interrupt"]) if "interrupt" in block.options else None
        for command in command_lines(block.text):
            run_checked(sim + ["bash", "-c", command], env, cwd, interrupt=interrupt)
        how = f"{len(command_lines(block.text))} commands run one by one"
        if interrupt:
            how += f", each stopped with Ctrl-C after {interrupt:g} s and ending with status 0"
    else:
        run_checked(sim + ["bash", "-c", prologue + block.text], env, cwd)
        how = "run"
    if sim:
        how += f" under hidcardsim -c {block.options['sim']}"
    if "scratch" in block.options:
        want = block.options.get("expect")
        if want:
            if not glob.glob(os.path.join(env["SCRATCH_ROOT"], want)):
                raise Failed(f"the scratch root holds no {want}")
            how += f" with sudo into a scratch root, which then holds {want}"
        else:
            how += " with sudo into a scratch root"
    if "installed" in block.options:
        how += " in a scratch directory against the build tree installed into a scratch prefix"
    if "prog" in block.options:
        how += " in a scratch directory with prog.c, build/ and hidcard/"
    return how


def lib_dirs(prefix: str) -> list[str]:
    found = []
    for base, dirs, files in os.walk(prefix):
        if "libhidcard.so.1" in files:
            found.append(base)
    return found


def check_transcript(block: Block, place: Place) -> str:
    steps, current = [], None
    for line in block.text.splitlines():
        if line.startswith("$ "):
            current = [line[2:], []]
            steps.append(current)
        elif current is None:
            raise Failed("a transcript begins with a '$ ' command line")
        else:
            current[1].append(line)
    for command, expected in steps:
        out = run_checked(place.sim(block.options) + ["bash", "-c", command], place.env(), place.root)
        if not matches(out.splitlines(), expected):
            raise Failed(f"$ {command}\nprinted:\n{out}expected:\n" + "\n".join(expected))
    how = f"{len(steps)} command(s), their output compared"
    if "sim" in block.options:
        how += f", under hidcardsim -c {block.options['sim']}"
    return how


def matches(got: list[str], want: list[str]) -> bool:
    """got equals want, where a want line '...' stands for any number of lines."""
    if not want:
        return not got
    if want[0] == "...":
        return any(matches(got[i:], want[1:]) for i in range(len(got) + 1))
    return bool(got) and got[0] == want[0] and matches(got[1:], want[1:])


def check_c(block: Block, place: Place) -> str:
    work = tempfile.mkdtemp(dir=place.scratch)
    source, program = os.path.join(work, "prog.c"), os.path.join(work, "prog")
    with open(source, "w") as f:
        f.write(block.text)
    lib = os.path.join(place.build, "lib")
    run_checked(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-I", place.source, source,
                 "-L", lib, "-lhidcard", "-Wl,-rpath," + lib, "-o", program], place.env())
    out = run_checked(place.sim(block.options, "0") + [program], place.env(), work)
    place.last_c = block.text
    return (f"compiled (C11, -Wall -Wextra -Werror) against the build tree and run under "
            f"hidcardsim -c {block.options.get('sim', '0')}: {out.strip().splitlines()[-1:]}")


def check_python(block: Block, place: Place) -> str:
    env = place.env({"PYTHONPATH": "python"})
    out = run_checked(place.sim(block.options, "0") + [sys.executable, "-c", block.text], env,
                      place.root)
    return (f"run with PYTHONPATH=python under hidcardsim -c {block.options.get('sim', '0')}: "
            f"{out.strip().splitlines()[-1:]}")


APT_LINE = re.compile(r"^\s*(\w+)=\$\(command -v sudo\);\s*\$\1 apt-get update\s*&&\s*"
                      r"\$\1 apt-get install -y ([^&]+?)\s*(?:&&\s*(.*))?$")


def ci_packages(source: str) -> set[str]:
    """The packages that .ci/run installs."""
    with open(os.path.join(source, ".ci", "run"), encoding="utf-8") as f:
        text = f.read().replace("\\\n", " ")
    found = set()
    for m in re.finditer(r"apt-get install ([^\n>]*)", text):
        found |= {w for w in m.group(1).split() if not w.startswith("-")}
    return found


def check_packages(names: list[str], source: str, use_apt: bool) -> None:
    missing = [n for n in names if n not in ci_packages(source)]
    if missing:
        raise Failed(f"not installed by .ci/run (add them to its apt-get line): {' '.join(missing)}")
    if use_apt:
        for name in names:
            if subprocess.run(["apt-cache", "show", "--no-all-versions", name], capture_output=True,
                              timeout=60).returncode != 0:
                raise Failed(f"apt-cache knows no package {name}")


def check_apt(block: Block, place: Place) -> str:
    commands = command_lines(block.text)
    if len(commands) != 1 or not APT_LINE.match(commands[0]):
        raise Failed("an apt block is one line: SUDO=$(command -v sudo); $SUDO apt-get update && "
                     "$SUDO apt-get install -y PKGS && COMMAND")
    _, packages, rest = APT_LINE.match(commands[0]).groups()
    names = packages.split()
    check_packages(names, place.source, not place.quick)
    how = f"{len(names)} packages, each installed by .ci/run"
    if not place.quick:
        how += " and known to apt-cache"
    then = block.options.get("then", "")
    if rest and then.startswith("ci:"):
        step = os.path.join(place.source, ".ci", "steps", then[3:])
        with open(step, encoding="utf-8") as f:
            if not any(line.strip() == rest.strip() for line in f):
                raise Failed(f"{step} does not run '{rest}'")
        how += f"; '{rest}' is what CI runs in {then[3:]}"
    elif rest and then == "run":
        if place.quick:
            how += f"; '{rest}' is left to .ci/steps/80-readme.sh (it builds a tree)"
        else:
            run_checked(["bash", "-c", rest], place.env(), place.root)
            how += f"; '{rest}' run"
    elif rest:
        raise Failed("say how the command after the install is checked: then=run or then=ci:STEP")
    return how


def check_syntax(block: Block, place: Place) -> str:
    run_checked(["bash", "-n", "-c", block.text], place.env())
    return f"syntax only: {block.reason}"


def check_screen(block: Block, place: Place) -> str:
    name = re.fullmatch(r"\s*(\w+)\.(\w+)\s*", block.reason or "")
    if not name:
        raise Failed("a screen block's reason must name the test that drives it: Suite.Name")
    test = re.compile(rf"^TEST(_F|_P)?\(\s*{name.group(1)}\s*,\s*{name.group(2)}\s*\)", re.M)
    for folder, _, files in os.walk(os.path.join(place.source, "tests")):
        for file in files:
            if file.endswith(".cpp"):
                with open(os.path.join(folder, file), encoding="utf-8") as f:
                    if test.search(f.read()):
                        return f"shown, driven by {block.reason.strip()}"
    raise Failed(f"no test {block.reason.strip()} under tests/")


CHECKS = {"run": check_run, "transcript": check_transcript, "c": check_c, "python": check_python,
          "apt": check_apt, "syntax": check_syntax, "screen": check_screen}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("readme", nargs="?")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--build", help="the build tree (default: SOURCE/build)")
    parser.add_argument("--check-package", nargs="+", metavar="PKG", help=argparse.SUPPRESS)
    args = parser.parse_args()
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if args.check_package:
        try:
            check_packages(args.check_package, source, use_apt=True)
        except Failed as err:
            print(err)
            return 1
        print(f"(scratch root) not installed, checked: {' '.join(args.check_package)}")
        return 0
    readme = args.readme or os.path.join(source, "README.md")
    try:
        blocks = parse(readme)
    except Failed as err:
        print(err)
        return 1
    place = Place(source, os.path.abspath(args.build or os.path.join(source, "build")), args.quick)
    failed = left = 0
    try:
        for block in blocks:
            start = time.monotonic()
            try:
                how = CHECKS[block.kind](block, place)
                print(f"README.md:{block.line} {block.kind}: ok, {how} "
                      f"({time.monotonic() - start:.1f} s)", flush=True)
            except LeftToCi as why:
                left += 1
                print(f"README.md:{block.line} {block.kind}: not run by --quick ({why})", flush=True)
            except Failed as err:
                failed += 1
                print(f"README.md:{block.line} {block.kind}: FAILED\n{err}", flush=True)
    finally:
        place.close()
    print(f"README blocks: {len(blocks) - failed - left} passed, {left} left to the CI step, "
          f"{failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
