#!/usr/bin/env bash
# Builds a fuzz target (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer over the core
# sources, no Python) and fuzzes it for SECONDS seconds, starting from its seed corpus.
#
# Usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]
#        fuzz/run.sh build            (build every target, run nothing)
# TARGET: model_reader | utf8 | grapheme | encode_decode | train | ranked
#
# The growing corpus is kept in build/fuzz/corpus/TARGET, crashing inputs go to
# build/fuzz/artifacts/TARGET/, and the exit status is non-zero when the fuzzer found one.
# Reproduce a finding with: build/fuzz/TARGET "$PWD"/build/fuzz/artifacts/TARGET/crash-...
# (an absolute path: the train target works in a temporary directory of its own).
# The train target alone: VELKARI_FUZZ_ONE_CHUNK=1 leaves out its slow two-chunk runs.
# CXX selects the compiler (default: clang++, else the newest clang++-NN found).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${CXX:-}" ]]; then
    CXX=$(command -v clang++ || ls /usr/bin/clang++-[0-9]* 2>/dev/null | sort -V | tail -n 1 || true)
fi
[[ -n "$CXX" ]] || { echo "no clang++ found: apt-get install clang libclang-rt-dev" >&2; exit 2; }

target=${1:?usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]}
if [[ "$target" == build ]]; then
    exec make -s -j"$(nproc)" -f fuzz/Makefile CXX="$CXX"
fi
seconds=${2:?usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]}
shift 2

case "$target" in
    model_reader|utf8) max_len=4096 ;;
    grapheme|encode_decode|ranked) max_len=1024 ;;
    train) max_len=4096 ;;
    *) echo "unknown target: $target" >&2; exit 2 ;;
esac

make -s -j"$(nproc)" -f fuzz/Makefile CXX="$CXX" "build/fuzz/$target"
if [[ ! -d build/fuzz/seeds/$target || fuzz/make_seeds.py -nt build/fuzz/seeds/$target ]]; then
    rm -rf "build/fuzz/seeds/$target"
    python3 fuzz/make_seeds.py build/fuzz/seeds
fi
mkdir -p "build/fuzz/corpus/$target" "build/fuzz/artifacts/$target"

# Absolute paths: the train target works in a temporary directory of its own. Past findings
# (fuzz/regressions/TARGET) are read with the seeds, so every run replays them first.
out="$PWD/build/fuzz"
regressions=()
[[ -d fuzz/regressions/$target ]] && regressions=("$PWD/fuzz/regressions/$target")
exec "$out/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=60 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$target/" "$@" \
    "$out/corpus/$target" "$out/seeds/$target" "${regressions[@]}"
