#!/usr/bin/env bash
# Builds and runs every test: the suite on the default and the asan builds, then each fuzz
# target for a short time on its seed corpus. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

fail=0
bash scripts/build.sh default || exit 1
bash scripts/build.sh asan || exit 1

# Fuzz targets: a short run each on its corpus, when clang's libFuzzer is available.
fuzz_seconds="${QRX_FUZZ_SECONDS:-20}"
if ! command -v clang++ >/dev/null; then
  echo "fuzz: skipped (no clang)"
elif ! bash scripts/build.sh fuzz; then
  echo "fuzz: the fuzz build FAILED"
  fail=1
else
  shopt -s nullglob
  pids=()
  names=()
  for src in fuzz/*_fuzz.cpp; do
    name="$(basename "$src" .cpp)"
    corpus="fuzz/corpus/$name"
    work="build/fuzz/corpus-work/$name"
    rm -rf "$work" && mkdir -p "$work"
    [[ -d "$corpus" ]] && cp -r "$corpus/." "$work/"
    echo "fuzz: $name for ${fuzz_seconds}s"
    "build/fuzz/fuzz/$name" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 "$work" >"build/fuzz/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "fuzz: ${names[$i]} FAILED, see build/fuzz/${names[$i]}.log"
      tail -n 40 "build/fuzz/${names[$i]}.log"
      fail=1
    fi
  done
fi

ctest --preset asan --repeat until-pass:2 || fail=1
ctest --preset default --repeat until-pass:2 || fail=1
exit $fail
