#!/usr/bin/env bash
# Cross-builds the macOS application on Linux for x86_64 and arm64 (macOS 11.0 and later) and
# joins them into one universal bundle, BUILD_DIR/Vantoria Setup.app (default build-macos).
# Every source of the application is compiled, the macOS layer included; tests, benchmarks,
# fuzzers and the Linux stand-ins are not part of this build. Needs scripts/install-deps.sh.
#   bash scripts/build-macos.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/macos/toolchain.sh

out=$(realpath -m "${1:-build-macos}")
bundle_name="Vantoria Setup.app"
archs=(x86_64 arm64)

if [ ! -x "$zig" ]; then
  echo "build-macos: zig $zig_version is not in $zig_home; run scripts/install-deps.sh" >&2
  exit 1
fi
export VANTORIA_ZIG=$zig
# zig does not keep C++ objects between builds; ccache does, where it is installed.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_COMPILERCHECK="string:zig $zig_version"
fi

python3 scripts/macos/make-sdk.py "$out/sdk"
for arch in "${archs[@]}"; do
  cmake -S . -B "$out/$arch" -G Ninja --log-level=WARNING \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/macos-zig.cmake" \
    -DVANTORIA_MACOS_ARCH="$arch" -DVANTORIA_MACOS_SDK="$out/sdk" \
    -DCMAKE_BUILD_TYPE=Release -DVANTORIA_WERROR=ON \
    -DVANTORIA_BUILD_TESTS=OFF -DVANTORIA_BUILD_BENCH=OFF -DVANTORIA_BUILD_TOOLS=OFF "${launcher[@]}"
  cmake --build "$out/$arch" -j "$(nproc)" --target vantoria-setup
done

# Each architecture's executable must be a Mach-O executable of that architecture.
for arch in "${archs[@]}"; do
  executable="$out/$arch/$bundle_name/Contents/MacOS/vantoria-setup"
  description=$(file -b "$executable")
  echo "build-macos: $arch: $description"
  case "$description" in
    "Mach-O 64-bit $arch executable"*) ;;
    *) echo "build-macos: $executable is not a Mach-O 64-bit $arch executable" >&2; exit 1 ;;
  esac
done

# One bundle for both: a universal executable where llvm-lipo is at hand, else the bundle of
# each architecture stays where it was built.
lipo=$(command -v llvm-lipo || command -v llvm-lipo-14 || true)
bundle="$out/$bundle_name"
rm -rf "$bundle"
if [ -n "$lipo" ]; then
  mkdir -p "$bundle/Contents/MacOS"
  cmp "$out/x86_64/$bundle_name/Contents/Info.plist" "$out/arm64/$bundle_name/Contents/Info.plist"
  cp "$out/x86_64/$bundle_name/Contents/Info.plist" "$bundle/Contents/Info.plist"
  "$lipo" -create "$out/x86_64/$bundle_name/Contents/MacOS/vantoria-setup" \
    "$out/arm64/$bundle_name/Contents/MacOS/vantoria-setup" -output "$bundle/Contents/MacOS/vantoria-setup"
  joined=$("$lipo" -archs "$bundle/Contents/MacOS/vantoria-setup" | xargs)
  [ "$joined" = "x86_64 arm64" ] || { echo "build-macos: the universal executable holds '$joined'" >&2; exit 1; }
  echo "build-macos: universal executable: $joined"
  bundles=("$bundle")
else
  echo "build-macos: no llvm-lipo; one bundle per architecture" >&2
  bundles=("$out/x86_64/$bundle_name" "$out/arm64/$bundle_name")
fi

for b in "${bundles[@]}"; do
  python3 - "$b/Contents/Info.plist" <<'EOF'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    info = plistlib.load(f)
expected = {
    "CFBundleExecutable": "vantoria-setup",
    "CFBundleIdentifier": "app.vantoria.setup",
    "CFBundleName": "Vantoria Setup",
    "CFBundlePackageType": "APPL",
    "LSMinimumSystemVersion": "11.0",
    "NSHighResolutionCapable": True,
    "NSPrincipalClass": "NSApplication",
}
wrong = {k: info.get(k) for k, v in expected.items() if info.get(k) != v}
if wrong or not info.get("CFBundleShortVersionString"):
    sys.exit(f"build-macos: {sys.argv[1]} reads back wrong: {wrong or 'no version'}")
print(f"build-macos: Info.plist reads back: {info['CFBundleIdentifier']} {info['CFBundleShortVersionString']}")
EOF
  echo "build-macos: $b"
done
