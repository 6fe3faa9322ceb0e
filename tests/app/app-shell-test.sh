#!/usr/bin/env bash
# Starts the real program under the current X server and checks what a user sees of the shell:
# one 600 x 400 window with the right title, not resizable, command-line arguments ignored, a second
# copy independent of the first, the close box quitting with status 0, and a clear message and a
# non-zero status when there is no display at all.
set -uo pipefail

program=$1
sendDelete=$2
shotDir=$3
title="Zentrova Needlecast firmware updater - version 0.54"
mkdir -p "$shotDir"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

[ -n "${DISPLAY:-}" ] || { echo "FAIL: this test needs an X server (run it under xvfb-run)"; exit 1; }

"$sendDelete" --hold &
atomHolder=$!
trap 'kill $atomHolder 2>/dev/null' EXIT
sleep 0.2

# Prints the ids of the visible windows with our title that belong to the given process.
windowsOf() {
    local pid=$1 id
    for id in $(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null); do
        if xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= ${pid}\$"; then echo "$id"; fi
    done
}

waitForWindow() {
    local pid=$1 ids
    for _ in $(seq 1 100); do
        ids=$(windowsOf "$pid")
        if [ -n "$ids" ]; then echo "$ids"; return 0; fi
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# Generous: a sanitizer build takes seconds to start and to shut down.
waitForExit() {
    local pid=$1
    for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

# 1. Started with arguments (which it must ignore), it shows exactly one window of the right size.
"$program" --fullscreen --some-file /nonexistent &
first=$!
if ids=$(waitForWindow "$first"); then
    count=$(echo "$ids" | wc -l)
    [ "$count" -eq 1 ] && pass "one main window" || fail "expected one window, found $count"
    window=$(echo "$ids" | head -n1)
    eval "$(xdotool getwindowgeometry --shell "$window")"
    [ "$WIDTH" -eq 600 ] && [ "$HEIGHT" -eq 400 ] && pass "600 x 400" || fail "window is ${WIDTH} x ${HEIGHT}"
    name=$(xdotool getwindowname "$window")
    [ "$name" = "$title" ] && pass "title" || fail "title is '$name'"

    # Not resizable: the size hints pin the minimum and maximum to the window's size. The framework
    # restates them whenever the window is reconfigured, as a window manager does when it frames a
    # new window; small moves do that here. A slow (sanitizer) build may still be placing its window
    # when the first move arrives, so keep moving until the hints are there.
    fixed=no
    for step in $(seq 1 150); do
        xdotool windowmove "$window" "$((X + step % 2))" "$Y"
        sleep 0.1
        hints=$(xprop -id "$window" WM_NORMAL_HINTS)
        if echo "$hints" | grep -q "minimum size: 600 by 400" && echo "$hints" | grep -q "maximum size: 600 by 400"; then
            fixed=yes
            break
        fi
    done
    [ "$fixed" = yes ] && pass "fixed size hints" || fail "window can be resized: $hints"

    sleep 1
    import -window "$window" "$shotDir/main-window.png" && pass "screenshot in $shotDir/main-window.png"
else
    fail "no main window appeared"
    window=""
fi

# 2. A second copy starts its own window while the first one runs.
"$program" &
second=$!
if secondIds=$(waitForWindow "$second"); then
    pass "second copy has its own window"
    # Let it reach its message loop, as a user's click on the close box would.
    sleep 1
    [ "$(windowsOf "$first" | wc -l)" -eq 1 ] && pass "first copy unaffected" || fail "first copy's windows changed"
    "$sendDelete" "$(echo "$secondIds" | head -n1)"
    if waitForExit "$second"; then
        wait "$second"; status=$?
        [ "$status" -eq 0 ] && pass "second copy quit with 0" || fail "second copy exited with $status"
    else
        fail "second copy did not quit on its close box"; kill -9 "$second"
    fi
    kill -0 "$first" 2>/dev/null && pass "first copy still running" || fail "first copy ended with the second"
else
    fail "second copy showed no window"; kill -9 "$second" 2>/dev/null
fi

# 3. The close box ends the program at once, with status 0.
if [ -n "$window" ]; then
    "$sendDelete" "$window"
    if waitForExit "$first"; then
        wait "$first"; status=$?
        [ "$status" -eq 0 ] && pass "close box quits with 0" || fail "exit status $status after the close box"
    else
        fail "program did not quit on its close box"; kill -9 "$first"
    fi
else
    kill -9 "$first" 2>/dev/null
fi

# 4. No display: one clear sentence and a non-zero status, without hanging.
message=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$program" 2>&1 >/dev/null)
status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 124 ] && echo "$message" | grep -q "needs a graphical display"; then
    pass "no display: '$message' (status $status)"
else
    fail "no display: status $status, message '$message'"
fi

echo "$((failures == 0 ? 1 : 0)) passed, $((failures > 0 ? 1 : 0)) failed"
[ "$failures" -eq 0 ]
