#!/usr/bin/env bash
# Builds the .deb from an already built tree with CPack and inspects it as a user's system would
# see it: the control fields and dependencies, every file it installs (and nothing else), the
# installed programs stripped, the icons at their sizes, the metainfo naming every program, the
# source archive complete, the maintainer scripts applying the udev rules and harmless where udev
# is missing, and lintian (pedantic) without errors, warnings or any sign of missing hardening.
# Usage: check-deb.sh BUILD_DIR WORK_DIR VERSION SOURCE_ARCHIVE JUCE_MODULES_DIR JUCE_MODULES -- ICON_SIZES...
#   (JUCE_MODULES: the framework's modules compiled into the programs, separated by semicolons)
set -uo pipefail

build=$1
work=$2
version=$3
sourceArchive=$4
juceModulesDir=$5
IFS=';' read -r -a juceModules <<<"$6"
[ "$7" = -- ] || { echo "usage: check-deb.sh BUILD_DIR WORK_DIR VERSION SOURCE_ARCHIVE JUCE_MODULES_DIR JUCE_MODULES -- ICON_SIZES..."; exit 2; }
shift 7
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
    "./usr/src/$sourceArchive"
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
source=$(cd "$(dirname "$0")/../.." && pwd)
cmp -s "$source/packaging/70-zn-needlecast.rules" "$root/usr/lib/udev/rules.d/70-zn-needlecast.rules" ||
    fail "the packaged udev rule differs from packaging/70-zn-needlecast.rules"

# Software centres find a program by the binaries the metainfo provides: each program the package
# installs, and nothing it does not.
metainfo=$root/usr/share/metainfo/$appId.metainfo.xml
diff <(sed -n 's:.*<binary>\([^<]*\)</binary>.*:\1:p' "$metainfo" | sort) \
    <(find "$root/usr/bin" -type f -printf '%f\n' | sort) >"$work/binaries.diff" || {
    cat "$work/binaries.diff"
    fail "the metainfo's binaries (<) differ from the programs in /usr/bin (>)"
}

# --- the source the copyright file points to --------------------------------------------------------
copyright=$root/usr/share/doc/$package/copyright
grep -qF "/usr/src/$sourceArchive" "$copyright" || fail "the copyright file does not say where the source is"
archive=$root/usr/src/$sourceArchive
if [ -f "$archive" ]; then
    top=zn-needlecast-updater-$version
    tar -tJf "$archive" | sed "s,^$top/,," | sort -u >"$work/archive.txt"
    # Everything git tracks in the tree that was built (with uncommitted changes, as built).
    if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$source" ls-files | while IFS= read -r file; do
            [ -e "$source/$file" ] && echo "$file"
        done | sort >"$work/tracked.txt"
        comm -23 "$work/tracked.txt" "$work/archive.txt" >"$work/archive-missing.txt"
        if [ -s "$work/archive-missing.txt" ]; then
            head "$work/archive-missing.txt"
            fail "the source archive lacks $(wc -l <"$work/archive-missing.txt") files of the tree"
        fi
    fi
    # The framework's modules compiled into the programs, each whole, and the logo's font.
    for module in "${juceModules[@]}"; do
        expectedFiles=$(cd "$juceModulesDir" && find "$module" ! -type d | wc -l)
        inArchive=$(grep -c "^third-party/juce/modules/$module/.*[^/]$" "$work/archive.txt")
        [ "$inArchive" = "$expectedFiles" ] ||
            fail "the source archive holds $inArchive files of the module $module, not $expectedFiles"
    done
    grep -qx "third-party/fonts-urw-base35/Z003-MediumItalic.otf" "$work/archive.txt" ||
        fail "the source archive lacks the font of the logo outline"
fi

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
# With udev running, installing and removing each reload the rules and then have udev apply them to
# the hidraw devices already there (a change event), so that a meter plugged in at the time need not
# be replugged.
udevBin=$work/udev-bin
mkdir -p "$udevBin"
printf '#!/bin/sh\necho "$*" >>"$UDEVADM_CALLS"\n' >"$udevBin/udevadm"
chmod +x "$udevBin/udevadm"
for script in "postinst configure" "postrm remove" "postrm purge"; do
    set -- $script
    calls=$work/udevadm-$1-$2.calls
    env PATH="$udevBin:/usr/bin:/bin" UDEVADM_CALLS="$calls" "$control/$1" "$2" || fail "$script fails with udev running"
    printf '%s\n' "control --reload-rules" "trigger --subsystem-match=hidraw --action=change" |
        cmp -s - "$calls" || fail "$script calls udevadm as: $(paste -sd';' "$calls" 2>/dev/null)"
done

# --- lintian ----------------------------------------------------------------------------------------
# Pedantic, so that every tag shows. Errors and warnings fail; so do the informational tags that say
# the programs were not built or stripped as Debian builds its own (hardening-no-fortify-functions,
# hardening-no-bindnow, ..., binary-has-unneeded-section).
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning --pedantic --display-info "$deb" 2>&1 |
        grep -v 'running with root privileges' | tee "$work/lintian.txt"
    [ "${PIPESTATUS[0]}" = 0 ] || fail "lintian reports errors or warnings"
    if grep -E ': (hardening-[a-z-]+|binary-has-unneeded-section) ' "$work/lintian.txt" >"$work/lintian-build.txt"; then
        fail "lintian finds programs built without Debian's hardening or not stripped as Debian strips: $(cut -d' ' -f3 "$work/lintian-build.txt" | sort -u | paste -sd' ')"
    fi
else
    fail "lintian is not installed (scripts/setup.sh installs it)"
fi

exit $((failures > 0))
