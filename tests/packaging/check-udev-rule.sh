#!/usr/bin/env bash
# Static checks of the meter's udev rule, the things udev itself would accept silently but that
# would leave the user without access or give access to the wrong people:
#   - the file sorts before 73-seat-late.rules, which turns the uaccess tag into an ACL;
#   - every rule matches hidraw nodes only, with "==" (a lone "=" would assign, not match);
#   - vendor and product ids are lower-case hex, as sysfs writes them (upper case never matches);
#   - exactly the two identities 04d8:f0a0 and 04d8:f0a1 are covered, each once;
#   - access comes from TAG+="uaccess" (the seat's user) and from MODE="0660" with GROUP="plugdev"
#     (that group's members), each on every rule: no other mode, group or owner, nothing else
#     assigned, so nothing widens beyond those two.
# Usage: check-udev-rule.sh RULES_FILE
set -uo pipefail

rules=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

name=$(basename "$rules")
if [[ $name =~ ^([0-9]+)-.+\.rules$ ]]; then
    ((10#${BASH_REMATCH[1]} < 73)) || fail "$name does not sort before 73-seat-late.rules"
else
    fail "$name is not named NN-name.rules"
fi

declare -A seen=()
lineNumber=0
while IFS= read -r line || [ -n "$line" ]; do
    lineNumber=$((lineNumber + 1))
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    where="line $lineNumber"
    [[ $line == *\\ ]] && { fail "$where: continuation lines are not expected"; continue; }

    kernel="" vendor="" product="" tagged=0 mode="" group=""
    rest=$line
    # One KEY{attr}OP"value" per comma-separated field; anything left over is a syntax error.
    keyPattern='^[[:space:]]*([A-Z_]+)(\{[A-Za-z_]+\})?(==|!=|\+=|-=|:=|=)"([^"]*)"[[:space:]]*(,|$)'
    while [ -n "${rest//[[:space:]]/}" ]; do
        if ! [[ $rest =~ $keyPattern ]]; then
            fail "$where: cannot parse '$rest'"
            break
        fi
        key=${BASH_REMATCH[1]}${BASH_REMATCH[2]}
        op=${BASH_REMATCH[3]}
        value=${BASH_REMATCH[4]}
        rest=${rest:${#BASH_REMATCH[0]}}
        case "$key$op" in
            'KERNEL==') kernel=$value ;;
            'ATTRS{idVendor}==') vendor=$value ;;
            'ATTRS{idProduct}==') product=$value ;;
            'TAG+=') [ "$value" = uaccess ] && tagged=1 || fail "$where: unexpected tag '$value'" ;;
            'MODE=') mode=$value ;;
            'GROUP=') group=$value ;;
            MODE* | GROUP* | OWNER*) fail "$where: $key$op gives access beyond the seat's user and plugdev" ;;
            *) fail "$where: unexpected $key$op\"$value\"" ;;
        esac
    done

    [ "$kernel" = 'hidraw*' ] || fail "$where: does not match KERNEL==\"hidraw*\""
    [ "$vendor" = 04d8 ] || fail "$where: vendor is '$vendor', not 04d8"
    case "$product" in
        f0a0 | f0a1) ;;
        *) fail "$where: product '$product' is not one of the meter's identities (f0a0, f0a1)" ;;
    esac
    [ "$tagged" = 1 ] || fail "$where: no TAG+=\"uaccess\""
    [ "$mode" = 0660 ] || fail "$where: MODE is '$mode', not 0660 (owner and group read and write, nobody else)"
    [ "$group" = plugdev ] || fail "$where: GROUP is '$group', not plugdev"
    [ -n "$product" ] && seen[$product]=$((${seen[$product]:-0} + 1))
done <"$rules"

for product in f0a0 f0a1; do
    [ "${seen[$product]:-0}" = 1 ] || fail "04d8:$product is covered ${seen[$product]:-0} times, not once"
done
((${#seen[@]} == 2)) || fail "rules cover ${#seen[@]} product ids, not 2"

if ((failures)); then
    echo "$failures problem(s) in $rules"
    exit 1
fi
echo "ok: $rules"
