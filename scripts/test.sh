#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test.
#   bash scripts/test.sh              the normal build (g++, warnings as errors)
#   bash scripts/test.sh --sanitize   clang with AddressSanitizer and UndefinedBehaviorSanitizer
#   bash scripts/test.sh --tsan       clang with ThreadSanitizer (the job and model tests)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-normal}
bash scripts/install-deps.sh

jobs=$(nproc)
case "$mode" in
  normal)
    build=build
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTORIA_WERROR=ON >/dev/null
    targets=(all)
    ctest_args=()
    ;;
  --sanitize)
    build=build-asan
    # Assertions on, light optimisation: the pixel and hashing tests stay quick.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVANTORIA_WERROR=ON -DVANTORIA_SANITIZE=address,undefined -DVANTORIA_BUILD_BENCH=OFF >/dev/null
    targets=(all)
    ctest_args=(-LE no_sanitizer)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  --tsan)
    build=build-tsan
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVANTORIA_WERROR=ON -DVANTORIA_SANITIZE=thread -DVANTORIA_BUILD_BENCH=OFF >/dev/null
    targets=(vantoria_thread_tests)
    ctest_args=(-L threads)
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    ;;
  *)
    echo "usage: bash scripts/test.sh [--sanitize|--tsan]" >&2
    exit 64
    ;;
esac

cmake --build "$build" -j "$jobs" --target "${targets[@]}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "${ctest_args[@]}"
