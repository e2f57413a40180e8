#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build into a staging prefix, then builds and runs a C host against it twice:
# through the CMake package and through pkg-config.
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
mkdir -p "$work/host"
cat >"$work/host/host.c" <<'SRC'
#include <brimlark.h>
#include <stdio.h>
int main(void) {
    voice_config cfg;
    int ok = parse_model_config("/nonexistent.json", &cfg) == -1 && cfg.sample_rate == 22050;
    printf("host against brimlark %s: %s\n", BRIMLARK_VERSION, ok ? "ok" : "wrong");
    return ok ? 0 : 1;
}
SRC
cat >"$work/host/CMakeLists.txt" <<'SRC'
cmake_minimum_required(VERSION 3.16)
project(host C)
find_package(Brimlark REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE Brimlark::brimlark)
SRC
cmake -S "$work/host" -B "$work/host/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host/build" >/dev/null
"$work/host/build/host" 2>/dev/null

flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$(ls -d "$prefix"/lib/*/pkgconfig 2>/dev/null | tr '\n' ':')" \
        pkg-config --cflags --libs brimlark)
libdir=$(echo "$flags" | sed -n 's/.*-L\([^ ]*\).*/\1/p')
cc "$work/host/host.c" $flags -Wl,-rpath,"$libdir" -o "$work/host/host-pc"
"$work/host/host-pc" 2>/dev/null

# The installed command finds the installed demo voice.
"$prefix/bin/brimlark" say -q -o "$work/installed.wav" "Installed." 
test -s "$work/installed.wav"
echo "install tree usable: CMake package, pkg-config, brimlark command"
