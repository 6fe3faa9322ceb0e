#!/usr/bin/env bash
# Builds the .deb from an already built tree with CPack and inspects it as a user's system would
# see it: the control fields and dependencies, every file it installs (and nothing else), the
# installed program stripped, the icons at their sizes, the maintainer scripts executable and
# harmless where udev is missing, and lintian without errors.
# Usage: check-deb.sh BUILD_DIR WORK_DIR VERSION ICON_SIZES...
set -uo pipefail

build=$1
work=$2
version=$3
shift 3
iconSizes=("$@")
package=zn-needlecast-updater
cli=zn-needlecast-cli
appId=com.zentrova.NeedlecastUpdater

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not build the package"
    exit 1
fi
deb=$(ls "$work"/out/${package}_${version}_*.deb 2>/dev/null | head -n 1)
[ -f "$deb" ] || { ls -R "$work/out"; echo "FAIL: no ${package}_${version}_*.deb"; exit 1; }
echo "package: $deb"

# --- control fields -------------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Section)" ] || fail "no Section"
depends=$(field Depends)
echo "Depends: $depends"
# hidapi and the image and font libraries come from the program's own links (dpkg-shlibdeps); the X11
# libraries are opened by the framework at run time and must be named all the same.
dependencyNames=$(sed -e 's/([^)]*)//g' -e 's/[|,]/\n/g' <<<"$depends" | tr -d ' ')
for library in libhidapi-hidraw0 libc6 libstdc++6 libfreetype6 libpng16-16 libx11-6 libxext6 libxrandr2 libxinerama1 libxcursor1 libxrender1; do
    grep -qxF "$library" <<<"$dependencyNames" || fail "Depends lacks $library"
done

# --- files ------------------------------------------------------------------------------------------
expected=(
    "./usr/bin/$package"
    "./usr/bin/$cli"
    "./usr/lib/udev/rules.d/70-zn-needlecast.rules"
    "./usr/share/applications/$appId.desktop"
    "./usr/share/metainfo/$appId.metainfo.xml"
    "./usr/share/doc/$package/copyright"
    "./usr/share/doc/$package/changelog.gz"
    "./usr/share/doc/$package/json.md.gz"
    "./usr/share/man/man1/$package.1.gz"
    "./usr/share/man/man1/$cli.1.gz"
)
for size in "${iconSizes[@]}"; do
    expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/$appId.png")
done
dpkg-deb -c "$deb" >"$work/contents.txt"
awk '$1 !~ /^d/ { print $6 }' "$work/contents.txt" | sort >"$work/files.txt"
printf '%s\n' "${expected[@]}" | sort >"$work/expected.txt"
if ! diff -u "$work/expected.txt" "$work/files.txt" >"$work/files.diff"; then
    cat "$work/files.diff"
    fail "the package's files differ from the expected list (- missing, + unexpected)"
fi
awk '$2 != "root/root" { print "FAIL: not owned by root: " $0 }' "$work/contents.txt" | grep . && fail "file ownership"
for program in "$package" "$cli"; do
    grep -q "^-rwxr-xr-x .* ./usr/bin/$program$" "$work/contents.txt" || fail "$program is not mode 0755"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
for program in "$package" "$cli"; do
    file "$root/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped: $(file -b "$root/usr/bin/$program")"
done
# The command-line program runs where there is no desktop: it must not need the X11 libraries.
if objdump -p "$root/usr/bin/$cli" | grep -E 'NEEDED +lib(X|GL|freetype|png)'; then
    fail "$cli links graphics libraries"
fi
for size in "${iconSizes[@]}"; do
    icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/$appId.png
    [ -f "$icon" ] || continue
    file -b "$icon" | grep -q "^PNG image data, $size x $size, 8-bit/color RGBA" ||
        fail "icon ${size}x${size} is $(file -b "$icon")"
done
source=$(dirname "$0")/../../packaging
cmp -s "$source/70-zn-needlecast.rules" "$root/usr/lib/udev/rules.d/70-zn-needlecast.rules" ||
    fail "the packaged udev rule differs from packaging/70-zn-needlecast.rules"

# --- maintainer scripts -----------------------------------------------------------------------------
control=$work/control
dpkg-deb -e "$deb" "$control"
for script in postinst postrm; do
    [ "$(stat -c %a "$control/$script" 2>/dev/null)" = 755 ] || fail "$script is missing or not mode 0755"
done
# Installing into a chroot or a container: no udevadm at all, or one that cannot reach udev. The
# scripts must still succeed, or dpkg leaves the package half-configured.
fakeBin=$work/fake-bin
mkdir -p "$fakeBin"
printf '#!/bin/sh\necho "$*" >>"%s/udevadm.calls"\nexit 1\n' "$work" >"$fakeBin/udevadm"
chmod +x "$fakeBin/udevadm"
for script in "postinst configure" "postrm remove" "postrm purge"; do
    set -- $script
    env PATH=/usr/bin:/bin sh -c 'command -v udevadm >/dev/null && exit 0; exec "$@"' sh "$control/$1" "$2" ||
        fail "$script fails where udevadm is missing"
    env PATH="$fakeBin:/usr/bin:/bin" "$control/$1" "$2" || fail "$script fails where udev cannot be reached"
done
grep -q "control --reload-rules" "$work/udevadm.calls" 2>/dev/null || fail "postinst does not reload the udev rules"

# --- lintian ----------------------------------------------------------------------------------------
if command -v lintian >/dev/null; then
    lintian --fail-on error --display-info "$deb" 2>&1 | grep -v 'running with root privileges' | tee "$work/lintian.txt"
    [ "${PIPESTATUS[0]}" = 0 ] || fail "lintian reports errors"
else
    fail "lintian is not installed (scripts/setup.sh installs it)"
fi

exit $((failures > 0))
