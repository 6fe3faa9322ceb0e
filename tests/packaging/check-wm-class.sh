#!/usr/bin/env bash
# A desktop shell groups a window under its launcher by comparing the window's WM_CLASS with the
# desktop entry's StartupWMClass. Starts the real program, reads the class of its window and checks
# that the entry names it.
# Usage: check-wm-class.sh PROGRAM DESKTOP_FILE   (needs an X server: run under xvfb-run)
set -uo pipefail

program=$1
desktop=$2
[ -n "${DISPLAY:-}" ] || { echo "FAIL: this test needs an X server (run it under xvfb-run)"; exit 1; }

"$program" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT

window=$(timeout 30 xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -n 1)
[ -n "$window" ] || { echo "FAIL: the program showed no window within 30 s"; exit 1; }

# WM_CLASS(STRING) = "instance", "class"
class=$(xprop -id "$window" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\(.*\)"$/\1/p')
expected=$(sed -n 's/^StartupWMClass=//p' "$desktop")
echo "window class: '$class', StartupWMClass: '$expected'"
[ -n "$class" ] && [ "$class" = "$expected" ] || { echo "FAIL: the desktop entry does not name the window's class"; exit 1; }
