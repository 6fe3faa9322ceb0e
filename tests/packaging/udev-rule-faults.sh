#!/usr/bin/env bash
# The rule checker must reject each of these broken variants of the meter's rule (and accept the
# good one), or a passing check of the real file would mean nothing.
# Usage: udev-rule-faults.sh CHECKER WORK_DIR
set -uo pipefail

checker=$1
work=$2
mkdir -p "$work"

good0='KERNEL=="hidraw*", ATTRS{idVendor}=="04d8", ATTRS{idProduct}=="f0a0", MODE="0660", GROUP="plugdev", TAG+="uaccess"'
good1='KERNEL=="hidraw*", ATTRS{idVendor}=="04d8", ATTRS{idProduct}=="f0a1", MODE="0660", GROUP="plugdev", TAG+="uaccess"'

# name|file name|second line (the first line is always the good f0a0 rule)
cases=(
    "accepted|70-ok.rules|$good1"
    "sorts after the seat rules|75-late.rules|$good1"
    "upper-case product id|70-x.rules|${good1/f0a1/F0A1}"
    "assignment instead of match|70-x.rules|${good1/idVendor}==/idVendor}=}"
    "world-writable mode|70-x.rules|${good1/0660/0666}"
    "world-readable mode|70-x.rules|${good1/0660/0664}"
    "another group|70-x.rules|${good1/plugdev/users}"
    "no group|70-x.rules|${good1/, GROUP=\"plugdev\"/}"
    "no mode|70-x.rules|${good1/, MODE=\"0660\"/}"
    "an owner|70-x.rules|$good1, OWNER=\"nobody\""
    "a final mode that others cannot change|70-x.rules|${good1/MODE=/MODE:=}"
    "any hid node, not hidraw|70-x.rules|${good1/hidraw\*/hid*}"
    "bootloader identity missing|70-x.rules|# nothing"
    "a third identity|70-x.rules|$good1
${good1/f0a1/f0a2}"
    "no uaccess tag|70-x.rules|${good1/, TAG+=\"uaccess\"/}"
)

failures=0
for entry in "${cases[@]}"; do
    IFS='|' read -r label fileName secondLine <<<"$entry"
    secondLine=${entry#*|*|}
    mkdir -p "$work/case"
    rm -f "$work"/case/*
    printf '%s\n%s\n' "$good0" "$secondLine" >"$work/case/$fileName"
    if bash "$checker" "$work/case/$fileName" >"$work/case.log" 2>&1; then result=accepted; else result=rejected; fi
    expected=rejected
    [ "$label" = accepted ] && expected=accepted
    if [ "$result" = "$expected" ]; then
        echo "ok: $label ($result)"
    else
        echo "FAIL: $label was $result"
        cat "$work/case.log"
        failures=$((failures + 1))
    fi
done
exit $((failures > 0))
