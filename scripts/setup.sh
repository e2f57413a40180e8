#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what the project needs to build and test on Debian 12 (as root), skipping what
# is already present. Safe to run again.
#
#   - Debian packages: compiler, CMake, pkg-config, eSpeak NG (preferably 1.52 from the
#     release's backports suite), python3-onnx for the test-voice generator, GoogleTest,
#     Google Benchmark, and the tools the tests compare against (sox, curl).
#   - The speech daemon (speech-dispatcher, its eSpeak NG module and its Python client), for
#     the tests and the benchmark of the output module sd_brimlark.
#   - ONNX Runtime, assembled into third_party/onnxruntime/ as include/ + lib/:
#     the shared library from the onnxruntime-node npm package (upstream's Linux x86-64
#     build), the C API headers of the same release from Debian 13's libonnxruntime-dev.
#     Both are pinned by SHA-256: anything else stops the setup.
#   - The npm packages of the node tests that pin theirs in a package-lock.json beside them
#     (tests/subtitles/: a WebVTT parser and an SRT validator), from that lock.
set -euo pipefail

ORT_VERSION=1.21.0
# libonnxruntime.so.1.21.0 in the npm package onnxruntime-node 1.21.0 (linux/x64).
ORT_SO_SHA256=05bfddeefc536a44478c20226218dae8853995518bb2a994b4fa15a996f5f412
# Debian 13's libonnxruntime-dev of that release, for its headers.
ORT_DEB_VERSION=1.21.0+dfsg-1
ORT_DEB_SHA256=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/scripts/lib.sh"
ort_prefix=${ORT_PREFIX:-$here/third_party/onnxruntime}

# The mirror this machine already uses, read from its own apt sources.
debian_mirror() {
    local uri=""
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
              /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^(https?|file):/) { print $i; exit } }' \
              /etc/apt/sources.list)
    fi
    [ -n "$uri" ] || { log "cannot find a Debian mirror in the apt sources"; return 1; }
    printf '%s\n' "${uri%/}"
}

enable_backports() {
    local list=/etc/apt/sources.list.d/bookworm-backports.sources
    [ -f "$list" ] && return 0
    grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/ && return 0
    . /etc/os-release
    [ "${VERSION_CODENAME:-}" = bookworm ] || return 0
    local mirror
    mirror=$(debian_mirror) || return 0
    log "adding bookworm-backports ($mirror)"
    sudo_if_needed tee "$list" >/dev/null <<SRC
Types: deb
URIs: $mirror
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    apt_updated=0
}

install_debian_packages() {
    local base=(build-essential cmake pkg-config python3-onnx googletest libgtest-dev
                libgmock-dev libbenchmark-dev nlohmann-json3-dev libmicrohttpd-dev
                libsndfile1-dev libsoxr-dev libasound2-dev libexpat1-dev sox libsox-fmt-mp3 curl ca-certificates xz-utils
                python3-pytest python3-numpy python3-venv python3-setuptools python3-wheel
                help2man lintian chromium)
    # The machine's own Node.js may already bring npm; Debian's npm conflicts with it.
    command -v npm >/dev/null 2>&1 || base+=(npm)
    local espeak=(libespeak-ng-dev espeak-ng-data espeak-ng libespeak-ng1)
    local need
    need=$(missing_packages "${base[@]}" "${espeak[@]}")
    # Upgrade an older eSpeak NG to the backport when one is offered.
    if [ -z "$need" ] && dpkg-query -W -f='${Version}' libespeak-ng1 2>/dev/null | grep -q '^1\.51'; then
        need=upgrade
    fi
    [ -n "$need" ] || { log "Debian packages present"; return 0; }
    enable_backports
    apt_update_once
    log "installing Debian packages"
    apt_install "${base[@]}"
    local policy suite=()
    policy=$(apt-cache policy libespeak-ng-dev)
    [[ $policy == *bookworm-backports* ]] && suite=(-t bookworm-backports)
    apt_install "${suite[@]}" "${espeak[@]}"
}

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

# Stops the setup unless FILE has the SHA-256 EXPECTED; WHAT names it in the message.
require_sha256() {
    local file=$1 expected=$2 what=$3 found
    found=$(sha256_of "$file")
    [ "$found" = "$expected" ] && return 0
    log "$what does not have the expected SHA-256:"
    log "  expected $expected"
    log "  found    $found"
    log "stopping: ONNX Runtime was not installed (the pinned sums are at the top of $0)"
    exit 1
}

# The pinned library and headers of its release (an older setup may have mixed releases).
ort_present() {
    [ -f "$ort_prefix/lib/libonnxruntime.so.$ORT_VERSION" ] &&
    [ -L "$ort_prefix/lib/libonnxruntime.so" ] &&
    grep -qs "^#define ORT_API_VERSION $(echo "$ORT_VERSION" | cut -d. -f2)\$" \
        "$ort_prefix/include/onnxruntime_c_api.h" &&
    [ "$(sha256_of "$ort_prefix/lib/libonnxruntime.so.$ORT_VERSION")" = "$ORT_SO_SHA256" ]
}

install_onnxruntime() {
    if ort_present; then log "ONNX Runtime $ORT_VERSION present in $ort_prefix"; return 0; fi
    local work
    work=$(mktemp -d)
    # Removed when the function returns, or when the setup stops inside it; at the script's
    # end the local is gone, hence the default.
    trap 'rm -rf "${work:-}"' RETURN EXIT

    log "fetching the ONNX Runtime $ORT_VERSION shared library (npm package onnxruntime-node)"
    (cd "$work" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
    local so="package/bin/napi-v3/linux/x64/libonnxruntime.so.$ORT_VERSION"
    tar -xzf "$work"/onnxruntime-node-*.tgz -C "$work" "$so"
    require_sha256 "$work/$so" "$ORT_SO_SHA256" "libonnxruntime.so.$ORT_VERSION from onnxruntime-node"

    log "fetching the ONNX Runtime $ORT_VERSION C API headers (Debian 13 libonnxruntime-dev $ORT_DEB_VERSION)"
    local mirror apt_dir
    mirror=$(debian_mirror)
    apt_dir=$work/apt
    mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,etc}
    cat >"$apt_dir/etc/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main
SRC
    local apt_opts=(-o Dir::Etc::sourcelist="$apt_dir/etc/sources.list"
                    -o Dir::Etc::sourceparts=/nonexistent
                    -o Dir::State::Lists="$apt_dir/lists"
                    -o Dir::Cache="$apt_dir/cache"
                    -o Dir::State::status=/dev/null
                    -o APT::Architecture=amd64 -o Debug::NoLocking=1)
    apt-get "${apt_opts[@]}" -qq update
    # Only this version: another release's headers must not be mixed with this library.
    if ! (cd "$work" && apt-get "${apt_opts[@]}" -qq download "libonnxruntime-dev=$ORT_DEB_VERSION"); then
        log "Debian 13 does not offer libonnxruntime-dev $ORT_DEB_VERSION (any more); stopping"
        exit 1
    fi
    local deb=$work/libonnxruntime-dev_${ORT_DEB_VERSION}_amd64.deb
    require_sha256 "$deb" "$ORT_DEB_SHA256" "libonnxruntime-dev_${ORT_DEB_VERSION}_amd64.deb"
    dpkg-deb -x "$deb" "$work/deb"

    mkdir -p "$ort_prefix/include" "$ort_prefix/lib"
    cp "$work"/deb/usr/include/onnxruntime/*.h "$ort_prefix/include/"
    install -m 0644 "$work/$so" "$ort_prefix/lib/libonnxruntime.so.$ORT_VERSION"
    ln -sf "libonnxruntime.so.$ORT_VERSION" "$ort_prefix/lib/libonnxruntime.so.1"
    ln -sf "libonnxruntime.so.1" "$ort_prefix/lib/libonnxruntime.so"
    log "ONNX Runtime $ORT_VERSION assembled in $ort_prefix"
}

# The npm packages of the tests that run under node and pin them with a package-lock.json,
# installed beside each from its lock.
install_test_npm_packages() {
    local dir
    for dir in "$here/tests/subtitles"; do
        if [ -d "$dir/node_modules" ] && cmp -s "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed"; then
            continue
        fi
        log "installing the npm packages of ${dir#"$here"/} (npm ci)"
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
        cp "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed"
    done
}

install_debian_packages
# After eSpeak NG, so that the daemon's eSpeak NG module takes the backport installed above.
install_missing "the speech daemon" speech-dispatcher speech-dispatcher-espeak-ng python3-speechd
install_onnxruntime
install_test_npm_packages
