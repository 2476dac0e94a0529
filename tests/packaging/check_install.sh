#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop expects to find there;
# then builds the Debian package and checks that it depends on the Qt and libssh runtimes.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
build_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
for file in \
    bin/vps-monitor \
    bin/vps-monitor-probe \
    share/applications/vps.monitor.vantor.desktop \
    share/metainfo/vps.monitor.vantor.metainfo.xml \
    share/icons/hicolor/scalable/apps/vps.monitor.vantor.svg; do
    if [[ ! -e "$prefix/$file" ]]; then
        echo "missing after install: $file" >&2
        exit 1
    fi
done
[[ -x "$prefix/bin/vps-monitor" ]] || { echo "vps-monitor is not executable" >&2; exit 1; }
desktop-file-validate "$prefix/share/applications/vps.monitor.vantor.desktop"
appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/vps.monitor.vantor.metainfo.xml"

if ! (cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -B "$work/package" \
    >"$work/cpack.log" 2>&1); then
    cat "$work/cpack.log" >&2
    echo "cpack failed" >&2
    exit 1
fi
deb="$(ls "$work"/package/*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for runtime in libqt6widgets6 libqt6core6 libssh-4; do
    if [[ "$depends" != *"$runtime"* ]]; then
        echo "the package does not depend on $runtime" >&2
        exit 1
    fi
done
contents="$(dpkg-deb -c "$deb")"
if [[ "$contents" != *"./usr/share/applications/vps.monitor.vantor.desktop"* ]]; then
    echo "the package lacks the desktop entry" >&2
    exit 1
fi
echo "install and package checks passed"
