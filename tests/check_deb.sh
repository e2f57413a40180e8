#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package, checks it with lintian, installs it into this machine with apt,
# uses the installed files (the command, a pkg-config host, a CMake host, the speech daemon's
# output module), then purges it and checks that nothing of it is left. Needs root. Leaves
# the machine as it found it: with a brimlark package already installed it stops after
# lintian and exits 77 (skipped); it refuses to run when a file of the package is already
# there; and it purges the package (and whatever apt pulled in for it) on every way out.
#
#   tests/check_deb.sh [BUILD_DIR]     (default: build-deb)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build-deb}
jobs=${BRIMLARK_JOBS:-4}
say() { printf 'check_deb: %s\n' "$*"; }
fail() { printf 'check_deb: FAILED: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "installs a package into the machine, so it needs root"

say "building the package in $build"
cmake -S "$here" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DBRIMLARK_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
rm -f "$build"/brimlark_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/brimlark_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single brimlark_*.deb"
deb=${debs[0]}
say "made $(basename "$deb") ($(du -h "$deb" | cut -f1)), Depends: $(dpkg-deb -f "$deb" Depends)"

say "lintian"
lintian --fail-on error "$deb" 2>/dev/null || fail "lintian reports errors in $deb"

work=$(mktemp -d)
mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|; /[^/]$/p')

# What is on the machine before: the package must not be, nor any file it would replace.
# "ii", "rc" (config files left), ...; nothing or "un"/"pn" when dpkg does not hold it.
package_state() { dpkg-query -W -f='${db:Status-Abbrev}' brimlark 2>/dev/null | cut -c1-2 || true; }
package_known() { case $(package_state) in ''|un|pn) return 1 ;; esac; }
# A brimlark package of the user's (the README's install) is theirs: the package built here
# is checked as far as it can be without replacing it, and the rest is skipped (77).
if package_known; then
    version=$(dpkg-query -W -f='${Version}' brimlark 2>/dev/null || true)
    say "skipped installing, using and purging: a brimlark package is installed here" \
        "(${version:-state $(package_state)}), and this test would replace it; 'apt-get purge" \
        "brimlark' to run it"
    rm -rf "$work"
    exit 77
fi
for f in "${files[@]}"; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f already exists; the package would replace it"
done
installed_packages() {
    dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture}\n' | awk '$1 == "ii" { print $2 }' | sort
}
installed_packages >"$work/before"

apt_get() {
    env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 -y -q "$@"
}
cleanup() {
    local status=$?
    if package_known; then apt_get purge brimlark >/dev/null 2>&1 || true; fi
    installed_packages >"$work/after" || true
    local pulled
    pulled=$(comm -13 "$work/before" "$work/after")
    [ -z "$pulled" ] || apt_get purge $pulled >/dev/null 2>&1 || true
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

say "apt-get install $(basename "$deb")"
apt_get install "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "apt-get install"; }

# The installed command, with the installed library and runtime (not the build tree's).
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
# ldd's path of the library NAME as OBJECT loads it, with /lib and /usr/lib made one.
loaded_path() { ldd "$1" | awk -v lib="$2" '$1 == lib { print $3 }' | xargs -r realpath; }
[ "$(loaded_path /usr/bin/brimlark libbrimlark.so.0)" = "$(realpath "$libdir/libbrimlark.so.0")" ] ||
    fail "brimlark does not load $libdir/libbrimlark.so.0: $(ldd /usr/bin/brimlark | grep brimlark)"
if [ -d "$libdir/brimlark" ]; then
    [ "$(loaded_path "$libdir/libbrimlark.so.0" libonnxruntime.so.1)" = \
      "$(realpath "$libdir/brimlark/libonnxruntime.so.1")" ] ||
        fail "the library does not load its bundled runtime: $(ldd "$libdir/libbrimlark.so.0" | grep onnxruntime)"
fi
# (Through a file: with pipefail, grep -q ending the pipe early would fail it.)
ldconfig -p >"$work/ldcache"
grep -q "libbrimlark.so.0 " "$work/ldcache" || fail "the ldconfig cache lacks libbrimlark.so.0"
(cd "$work" && /usr/bin/brimlark say -q -o "$work/said.wav" "Installed from the package.") ||
    fail "brimlark say"
[ "$(head -c 4 "$work/said.wav")" = RIFF ] && [ "$(stat -c %s "$work/said.wav")" -gt 44 ] ||
    fail "brimlark say wrote no WAV file"
zgrep -q '^\.TH BRIMLARK "1"' /usr/share/man/man1/brimlark.1.gz || fail "no brimlark(1) man page"

# The speech daemon's output module where the daemon looks for it, with its configuration:
# started as the daemon starts it, it loads the installed voices and lists them.
module=/usr/lib/speech-dispatcher-modules/sd_brimlark
module_conf=/etc/speech-dispatcher/modules/brimlark.conf
if [ -e "$module" ] || [ -e "$module_conf" ]; then
    [ -x "$module" ] && [ -f "$module_conf" ] || fail "the output module or its configuration is missing"
    printf 'INIT\nLIST VOICES\nQUIT\n' | (cd "$work" && timeout 60 "$module" "$module_conf") \
        >"$work/module.out" 2>"$work/module.log" || { cat "$work/module.log" >&2; fail "sd_brimlark"; }
    grep -q '^299 OK LOADED SUCCESSFULLY' "$work/module.out" &&
        grep -q '^200 OK VOICE LIST SENT' "$work/module.out" &&
        grep -q '^200-' "$work/module.out" ||
        { cat "$work/module.out" "$work/module.log" >&2; fail "sd_brimlark did not start and list its voices"; }
fi

# Hosts built only from the installed header, pkg-config file and CMake package.
cat >"$work/host.c" <<'SRC'
#include <brimlark.h>
#include <stdio.h>
int main(int argc, char **argv) {
    voice_config cfg;
    if (argc != 2 || parse_model_config(argv[1], &cfg) != 0 || cfg.sample_rate <= 0)
        return 1;
    printf("host against brimlark %s: sample rate %d\n", BRIMLARK_VERSION, (int)cfg.sample_rate);
    return 0;
}
SRC
demo_json=$(find /usr/share/brimlark/voices -name '*.onnx.json' | head -n 1)
[ -n "$demo_json" ] || fail "no voice under /usr/share/brimlark/voices"
# shellcheck disable=SC2046
cc "$work/host.c" $(pkg-config --cflags --libs brimlark) -o "$work/host-pc" ||
    fail "building a host with pkg-config"
"$work/host-pc" "$demo_json" >/dev/null 2>&1 || fail "the pkg-config host"
mkdir -p "$work/cmake-host"
cat >"$work/cmake-host/CMakeLists.txt" <<SRC
cmake_minimum_required(VERSION 3.16)
project(host C)
find_package(Brimlark REQUIRED)
add_executable(host "$work/host.c")
target_link_libraries(host PRIVATE Brimlark::brimlark)
SRC
cmake -S "$work/cmake-host" -B "$work/cmake-host/build" >/dev/null &&
    cmake --build "$work/cmake-host/build" >/dev/null || fail "building a host with find_package(Brimlark)"
"$work/cmake-host/build/host" "$demo_json" >/dev/null 2>&1 || fail "the CMake host"

say "apt-get purge brimlark"
apt_get purge brimlark >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge"; }
if package_known; then fail "dpkg still holds brimlark ($(package_state)) after the purge"; fi
for f in "${files[@]}"; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is left after the purge"
done
for d in "$libdir/brimlark" /usr/share/brimlark /usr/share/doc/brimlark; do
    [ ! -e "$d" ] || fail "$d is left after the purge"
done
ldconfig -p >"$work/ldcache"
if grep -q "libbrimlark.so" "$work/ldcache"; then
    fail "the ldconfig cache still names libbrimlark after the purge"
fi
say "ok: built, lintian-clean, installed, used from a pkg-config and a CMake host and by the speech daemon's module, purged"
