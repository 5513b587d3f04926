#!/bin/sh
# help_test.sh COMMAND...: COMMAND --help must print its usage on standard
# output and exit 0 within 10 s, without reading standard input and without
# doing its work (a program that ignores --help runs instead, or fails).
set -u
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
timeout 10 "$@" --help <&- >"$out" 2>"$err"
status=$?
# hidcardcmd begins each of its lines with a keyword (INFO).
if [ "$status" -ne 0 ] || ! grep -qiE '^(INFO +)?usage:' "$out"; then
    echo "FAILED: '$* --help' exited $status; its output:"
    cat "$out" "$err"
    exit 1
fi
echo "$* --help: $(head -n 1 "$out")"
