#!/usr/bin/env bash
# Starts the real program as a user starts it, on the desktop that tests/support/desktop-session
# made (ZN_DESKTOP: bare, metacity, openbox or weston), and checks what a user sees of the shell:
# one window with the right title whose content is 600 x 400 and stays so when the window manager
# places it, when the user moves it and when the user asks to maximise it, to make it full screen or
# to resize it; size hints that offer no resizing; command-line arguments ignored; a second copy
# independent of the first; the close box quitting with status 0; and, on the bare server, a clear
# message and a non-zero status when the environment names no display, even with a server on :0.
# A screenshot of the whole screen goes to the given folder.
set -uo pipefail

program=$1
sendDelete=$2
shotDir=$3
desktop=${ZN_DESKTOP:-bare}
title="Zentrova Needlecast firmware updater - version 0.54"
mkdir -p "$shotDir"

failures=0
fail() { echo "FAIL: [$desktop] $*"; failures=$((failures + 1)); }
pass() { echo "ok: [$desktop] $*"; }
note() { echo "note: [$desktop] $*"; }

[ -n "${DISPLAY:-}" ] || { echo "FAIL: this test needs an X server (run it under desktop-session)"; exit 1; }

# What the window manager supports decides how the user's requests reach it.
supported=$(xprop -root _NET_SUPPORTED 2>/dev/null)
supports() { echo "$supported" | grep -q "$1"; }

# Prints the ids of the visible windows with our title that belong to the given process.
windowsOf() {
    local pid=$1 id
    for id in $(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null); do
        if xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= ${pid}\$"; then echo "$id"; fi
    done
}

waitForWindow() {
    local pid=$1 ids
    for _ in $(seq 1 150); do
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

# The content's size and place on the screen, as the X server has it (the window manager's frame
# is not part of it): "WIDTH HEIGHT X Y".
geometry() {
    xwininfo -id "$1" 2>/dev/null | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
        /^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF} END {print w, h, x, y}'
}

# Asks the window manager for something, gives it time to act, and checks the content's size.
expectSizeAfter() {
    local window=$1 what=$2
    shift 2
    "$@" 2>/dev/null
    sleep 1.5
    local size
    size=$(geometry "$window" | cut -d' ' -f1-2)
    [ "$size" = "600 400" ] && pass "600 x 400 after $what" || fail "content is ${size/ / x } after $what"
}

# Closes a window as the window manager's close box does: through the window manager where it takes
# the request, otherwise with the message the close box sends.
closeBox() {
    if [ "$desktop" != bare ] && supports _NET_CLOSE_WINDOW; then
        wmctrl -i -c "$1"
    else
        "$sendDelete" "$1"
    fi
}

# 1. Started with arguments (which it must ignore), it shows exactly one window of the right size.
"$program" --fullscreen --some-file /nonexistent &
first=$!
if ids=$(waitForWindow "$first"); then
    count=$(echo "$ids" | wc -l)
    [ "$count" -eq 1 ] && pass "one main window" || fail "expected one window, found $count"
    window=$(echo "$ids" | head -n1)
    name=$(xdotool getwindowname "$window")
    [ "$name" = "$title" ] && pass "title" || fail "title is '$name'"

    # The size hints are there by the time the window is shown: minimum = maximum = the content.
    hints=""
    for _ in $(seq 1 100); do
        hints=$(xprop -id "$window" WM_NORMAL_HINTS)
        echo "$hints" | grep -q "minimum size: 600 by 400" && echo "$hints" | grep -q "maximum size: 600 by 400" && break
        sleep 0.1
    done
    if echo "$hints" | grep -q "minimum size: 600 by 400" && echo "$hints" | grep -q "maximum size: 600 by 400"; then
        pass "size hints fix the content at 600 x 400"
    else
        fail "size hints do not fix the size: $hints"
    fi
    xprop -id "$window" WM_PROTOCOLS | grep -q WM_DELETE_WINDOW && pass "the close protocol is listed" \
        || fail "WM_PROTOCOLS lacks WM_DELETE_WINDOW: $(xprop -id "$window" WM_PROTOCOLS)"

    sleep 1 # the window manager places and frames the window
    size=$(geometry "$window" | cut -d' ' -f1-2)
    [ "$size" = "600 400" ] && pass "600 x 400 once placed" || fail "content is ${size/ / x } once placed"

    if [ "$desktop" != bare ] && ! supports _NET_MOVERESIZE_WINDOW; then
        note "moves and resize requests not checked: this window manager takes no requests for them from other programs"
    elif [ "$desktop" != bare ]; then
        before=$(geometry "$window" | cut -d' ' -f3-4)
        expectSizeAfter "$window" "a move" wmctrl -i -r "$window" -e 0,40,60,-1,-1
        after=$(geometry "$window" | cut -d' ' -f3-4)
        [ "$before" != "$after" ] && pass "the window moved ($before to $after)" || fail "the window did not move from $before"
        expectSizeAfter "$window" "a resize request" wmctrl -i -r "$window" -e 0,-1,-1,900,700
    fi

    if [ "$desktop" != bare ]; then

        actions=$(xprop -id "$window" _NET_WM_ALLOWED_ACTIONS 2>/dev/null)
        if echo "$actions" | grep -q "_NET_WM_ALLOWED_ACTIONS(ATOM)"; then
            echo "$actions" | grep -qE "_NET_WM_ACTION_(RESIZE|MAXIMIZE_HORZ|MAXIMIZE_VERT)" \
                && fail "the window manager offers resizing or maximising: $actions" \
                || pass "the window manager offers neither resizing nor maximising"
        fi

        if [ "$desktop" = weston ]; then
            # weston's X window manager maximises and fills the screen whatever the size hints say,
            # and takes neither the request to leave that state nor a size from the program then.
            note "maximise and full-screen requests not checked: this window manager ignores size hints for them"
        else
            expectSizeAfter "$window" "a maximise request" wmctrl -i -r "$window" -b add,maximized_vert,maximized_horz
            wmctrl -i -r "$window" -b remove,maximized_vert,maximized_horz
            expectSizeAfter "$window" "a full-screen request" wmctrl -i -r "$window" -b add,fullscreen
            wmctrl -i -r "$window" -b remove,fullscreen
            expectSizeAfter "$window" "leaving full screen" true
        fi
    fi

    if [ "$desktop" = weston ]; then
        # XWayland draws no root window; the program's own window is what there is to see.
        import -window "$window" "$shotDir/app-shell-$desktop.png" && pass "screenshot in $shotDir/app-shell-$desktop.png"
    else
        import -window root "$shotDir/app-shell-$desktop.png" && pass "screenshot in $shotDir/app-shell-$desktop.png"
    fi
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
    closeBox "$(echo "$secondIds" | head -n1)"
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
    closeBox "$window"
    if waitForExit "$first"; then
        wait "$first"; status=$?
        [ "$status" -eq 0 ] && pass "close box quits with 0" || fail "exit status $status after the close box"
    else
        fail "program did not quit on its close box"; kill -9 "$first"
    fi
else
    kill -9 "$first" 2>/dev/null
fi

# 4. No display named: one clear sentence and a non-zero status, without hanging, even though an X
# server runs on :0 (the framework would otherwise connect there). Ours is started if none is.
if [ "$desktop" = bare ]; then
    serverOnZero=""
    if [ ! -e /tmp/.X11-unix/X0 ] && [ ! -e /tmp/.X0-lock ]; then
        Xvfb :0 -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
        serverOnZero=$!
        for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X0 ] && break; sleep 0.1; done
    fi
    message=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$program" 2>&1 >/dev/null)
    status=$?
    if [ "$status" -ne 0 ] && [ "$status" -ne 124 ] && echo "$message" | grep -q "needs a graphical display"; then
        pass "no display named: '$message' (status $status)"
    else
        fail "no display named: status $status, message '$message'"
    fi
    [ -n "$serverOnZero" ] && kill "$serverOnZero" 2>/dev/null
fi

echo "$((failures == 0 ? 1 : 0)) passed, $((failures > 0 ? 1 : 0)) failed"
[ "$failures" -eq 0 ]
