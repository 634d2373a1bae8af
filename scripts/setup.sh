#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, as root. Quiet when all is present.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libssl-dev libgtest-dev libbenchmark-dev
          gdb binutils zlib1g-dev curl openssl llvm python3 coreutils util-linux
          iproute2 dwz locales nlohmann-json3-dev libdeflate-dev
          chromium)
# ps and kill: oracles of the process lists and signal names.
packages+=(procps)
# gdbserver: the peer of the round-trip, memory and stepping benchmarks.
packages+=(gdbserver)
# libc6-dbg: glibc's debug information, which gives its functions the types an injected call
# needs.
packages+=(libc6-dbg)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
