#!/usr/bin/env bash
# Syntax-checks the macOS layer (src/platform/mac) on any machine with clang: each file is parsed
# for an x86_64 macOS target, with the Objective-C runtime entry points declared by the project
# itself. No Apple SDK is involved: the host's C++ library headers stand in for the SDK's
# (the macro tweaks make glibc's headers parse under the Apple target).
#   bash scripts/check-mac-syntax.sh [clang++]
set -euo pipefail
cd "$(dirname "$0")/.."

compiler=${1:-clang++}
gcc_version=$(g++ -dumpversion | cut -d. -f1)
multiarch=$(g++ -print-multiarch)
flags=(
  --target=x86_64-apple-macos11 -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
  -nostdinc++
  -isystem "/usr/include/c++/$gcc_version"
  -isystem "/usr/include/$multiarch/c++/$gcc_version"
  -isystem "/usr/include/$multiarch"
  -U__nonnull -U__nullable -D_GNU_SOURCE
  -Isrc
)

status=0
for file in src/platform/mac/*.cpp; do
  if ! "$compiler" "${flags[@]}" "$file"; then
    echo "check-mac-syntax: $file does not parse for macOS" >&2
    status=1
  fi
done
exit $status
