#!/usr/bin/env bash
# Lets udev's own parser check the rule where this system's udevadm can (systemd 253 and later
# have "udevadm verify"); elsewhere the test reports itself skipped (status 77).
set -uo pipefail
rules=$1
if ! command -v udevadm >/dev/null || ! udevadm verify --help >/dev/null 2>&1; then
    echo "udevadm verify is not available here; skipped"
    exit 77
fi
udevadm verify "$rules"
