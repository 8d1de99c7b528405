#!/usr/bin/env python3
"""Makes the link-time stand-in of a macOS SDK for the cross-build, in the folder given.

  Frameworks/  NAME.framework/NAME.tbd for the system frameworks, from exports/NAME.txt
  lib/         the text link stub (.tbd) of libobjc
  include/     the few Apple headers the third-party sources need (headers/)
  ARCH/        per architecture: include/, lib/ and pkgconfig/ of the static third-party
               libraries that build-libraries.sh made (--libraries DIR)

libSystem's stub comes with the toolchain. Every stub lists both x86_64 and arm64, so a symbol
that macOS lacks fails the link on either architecture. build-libraries.sh itself needs only the
frameworks and headers (--frameworks-only).

  python3 scripts/macos/make-sdk.py --libraries DIR OUT
  python3 scripts/macos/make-sdk.py --frameworks-only OUT
"""

import shutil
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ARCHS = ("x86_64", "arm64")

FRAMEWORKS = {
    "AppKit": "/System/Library/Frameworks/AppKit.framework/Versions/C/AppKit",
    "Foundation": "/System/Library/Frameworks/Foundation.framework/Versions/C/Foundation",
    "CoreFoundation": "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation",
    "CFNetwork": "/System/Library/Frameworks/CFNetwork.framework/Versions/A/CFNetwork",
    "Security": "/System/Library/Frameworks/Security.framework/Versions/A/Security",
    "SystemConfiguration":
        "/System/Library/Frameworks/SystemConfiguration.framework/Versions/A/SystemConfiguration",
}


def link(target, name):
    target = Path(target)
    if not target.exists():
        sys.exit(f"make-sdk: {target} is missing (run scripts/install-deps.sh)")
    name.parent.mkdir(parents=True, exist_ok=True)
    name.symlink_to(target)


def quoted(symbols):
    return ", ".join(f"'_{s}'" for s in symbols)


def write_tbd(path, install_name, symbols_by_archs):
    """symbols_by_archs: {tuple of archs: [C symbol names]}."""
    lines = [
        "--- !tapi-tbd",
        "tbd-version:     4",
        f"targets:         [ {', '.join(a + '-macos' for a in ARCHS)} ]",
        f"install-name:    '{install_name}'",
        "exports:",
    ]
    for archs, symbols in symbols_by_archs.items():
        if not symbols:
            continue
        lines.append(f"  - targets:         [ {', '.join(a + '-macos' for a in archs)} ]")
        lines.append(f"    symbols:         [ {quoted(sorted(set(symbols)))} ]")
    lines.append("...")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(lines) + "\n")


def read_export_list(path):
    by_archs = {ARCHS: []}
    for raw in path.read_text().splitlines():
        line = raw.split("#", 1)[0].split()
        if not line:
            continue
        name, archs = line[0], tuple(line[1:]) or ARCHS
        if any(a not in ARCHS for a in archs):
            sys.exit(f"make-sdk: {path}: unknown architecture in '{raw}'")
        by_archs.setdefault(archs, []).append(name)
    return by_archs


def make_frameworks(out):
    for name, install_name in FRAMEWORKS.items():
        write_tbd(out / "Frameworks" / f"{name}.framework" / f"{name}.tbd", install_name,
                  read_export_list(HERE / "exports" / f"{name}.txt"))
    write_tbd(out / "lib" / "libobjc.tbd", "/usr/lib/libobjc.A.dylib",
              read_export_list(HERE / "exports" / "objc.txt"))


# The static libraries of build-libraries.sh: pkg-config module -> (include subfolder or "",
# libraries in link order, frameworks).
STATIC_MODULES = {
    "libcurl": ("", ["curl", "ssl", "crypto", "z"], ["CoreFoundation", "SystemConfiguration"]),
    "openssl": ("", ["ssl", "crypto"], []),
    "libssl": ("", ["ssl", "crypto"], []),
    "libcrypto": ("", ["crypto"], []),
    "harfbuzz": ("harfbuzz", ["harfbuzz"], []),
    "pixman-1": ("pixman-1", ["pixman-1"], []),
    "libpng": ("libpng16", ["png16", "z"], []),
    "libpng16": ("libpng16", ["png16", "z"], []),
    "zlib": ("", ["z"], []),
}
STATIC_VERSIONS = {"libcurl": "curl", "openssl": "openssl", "libssl": "openssl", "libcrypto": "openssl",
                   "harfbuzz": "harfbuzz", "pixman-1": "pixman", "libpng": "libpng", "libpng16": "libpng",
                   "zlib": "zlib"}


def upstream_version(debian_version):
    """1:1.2.13.dfsg-1 -> 1.2.13, 3.0.20-1~deb12u2 -> 3.0.20, 6.0.0+dfsg-3 -> 6.0.0."""
    version = debian_version.split(":", 1)[-1].rsplit("-", 1)[0]
    return version.split("+", 1)[0].split("~", 1)[0].replace(".dfsg", "")


def make_static(out, libraries):
    versions = {}
    for line in (libraries / "versions.txt").read_text().splitlines():
        name, _, version = line.split()
        versions[name] = upstream_version(version)
    for arch in ARCHS:
        built = libraries / arch
        folder = out / arch
        for entry in sorted((built / "include").iterdir()):
            link(entry, folder / "include" / entry.name)
        link("/usr/include/rapidjson", folder / "include" / "rapidjson")
        for archive in sorted((built / "lib").glob("*.a")):
            link(archive, folder / "lib" / archive.name)
        (folder / "pkgconfig").mkdir(parents=True)
        for module, (subfolder, names, frameworks) in STATIC_MODULES.items():
            cflags = f"-I{folder / 'include' / subfolder}" if subfolder else f"-I{folder / 'include'}"
            libs = " ".join([f"-L{folder / 'lib'}"] + [f"-l{n}" for n in names] +
                            # One word each: CMake's pkg-config module may merge split "-framework"
                            # pairs into one option when it reads its cache again.
                            [f"-Wl,-framework,{f}" for f in frameworks])
            (folder / "pkgconfig" / f"{module}.pc").write_text(
                f"Name: {module}\nDescription: {module}, static, for the macOS build\n"
                f"Version: {versions[STATIC_VERSIONS[module]]}\nCflags: {cflags}\nLibs: {libs}\n")


def main():
    args = sys.argv[1:]
    frameworks_only = args[:1] == ["--frameworks-only"] and len(args) == 2
    with_libraries = args[:1] == ["--libraries"] and len(args) == 3
    if not (frameworks_only or with_libraries):
        sys.exit(__doc__)
    out = Path(args[-1]).resolve()
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    make_frameworks(out)
    for entry in sorted((HERE / "headers").iterdir()):
        link(entry, out / "include" / entry.name)
    if with_libraries:
        make_static(out, Path(args[1]).resolve())


if __name__ == "__main__":
    main()
