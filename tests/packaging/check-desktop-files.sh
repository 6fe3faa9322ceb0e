#!/usr/bin/env bash
# Validates the desktop entry and the AppStream metainfo with the freedesktop tools, and checks
# that they agree with each other and with what is built: the desktop file is named after the
# application id, Icon= names the installed icon, Exec= runs the installed program, and the
# metainfo's id, launchable, binaries and release are those of this build.
# Usage: check-desktop-files.sh PACKAGING_DIR PROGRAM_NAME VERSION METAINFO
# (METAINFO: the metainfo as the build made it from its template, with the firmware version in it)
set -uo pipefail

dir=$1
program=$2
version=$3
metainfo=$4
appId=com.zentrova.NeedlecastUpdater
desktop=$dir/$appId.desktop

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for tool in desktop-file-validate appstreamcli; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup.sh installs it)"; exit 1; }
done

desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
# --strict fails on warnings and infos too; only pedantic notes (the id's upper-case letters,
# which a reverse-DNS id carries by design) are let through.
appstreamcli validate --no-net --strict "$metainfo" || fail "appstreamcli rejects $metainfo"

entry() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(entry Exec)" = "$program" ] || fail "Exec= is '$(entry Exec)', the program is '$program'"
[ "$(entry Icon)" = "$appId" ] || fail "Icon= is '$(entry Icon)', the installed icon is '$appId'"
[ "$(entry Name)" = "ZN Needlecast Updater" ] || fail "Name= is '$(entry Name)'"
[ "$(entry Type)" = Application ] || fail "Type= is '$(entry Type)'"

tag() { sed -n "s:.*<$1[^>]*>\([^<]*\)</$1>.*:\1:p" "$metainfo"; }
[ "$(tag id)" = "$appId" ] || fail "metainfo id is '$(tag id)'"
[ "$(tag launchable)" = "$appId.desktop" ] || fail "launchable is '$(tag launchable)'"
# Every program the package installs is listed (check-deb.sh compares the list with the package);
# the window program must be among them.
tag binary | grep -qxF "$program" || fail "the provided binaries ($(tag binary | paste -sd' ')) lack '$program'"
[ "$(tag name)" = "ZN Needlecast Updater" ] || fail "metainfo name is '$(tag name)'"
grep -q "<release version=\"$version\"" "$metainfo" || fail "no release $version in the metainfo"
# The modaliases let software centres offer the program when the meter is plugged in; they must
# name the same two identities as the udev rule.
for product in F0A0 F0A1; do
    grep -q "<modalias>usb:v04D8p${product}d\*</modalias>" "$metainfo" || fail "no modalias for 04D8:$product"
done

exit $((failures > 0))
