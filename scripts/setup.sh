#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need, only those that are
# missing. Sourced by scripts/run and scripts/test; safe to run again.
set -euo pipefail

zn_packages=(
    build-essential cmake ninja-build ccache pkg-config
    juce-modules-source libhidapi-dev libgtest-dev nlohmann-json3-dev
    libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev
    libxext-dev libxcomposite-dev libpng-dev libjpeg-dev zlib1g-dev
    clang libclang-rt-14-dev clang-format
    xvfb xauth xdotool imagemagick x11-utils python3 jq
    metacity openbox wmctrl weston xwayland xsettingsd x11-xserver-utils
    desktop-file-utils appstream lintian dpkg-dev file xz-utils fonts-urw-base35
)

zn_missing=()
for package in "${zn_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        zn_missing+=("$package")
    fi
done

if ((${#zn_missing[@]})); then
    echo "Installing missing packages: ${zn_missing[*]}"
    zn_sudo=()
    if [ "$(id -u)" -ne 0 ]; then zn_sudo=(sudo); fi
    "${zn_sudo[@]}" apt-get update -qq
    # sudo resets the environment, so the variable goes through env after it; --no-remove makes
    # apt-get stop rather than remove an installed package to make room for these.
    "${zn_sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-remove --no-install-recommends "${zn_missing[@]}"
fi
