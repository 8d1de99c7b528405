#!/usr/bin/env python3
"""Makes the link-time stand-in of a macOS SDK for the cross-build, in the folder given.

  Frameworks/  NAME.framework/NAME.tbd for the system frameworks, from exports/NAME.txt
  lib/         the text link stub (.tbd) of libobjc
  include/     the few Apple headers the third-party sources need (headers/), and the
               third-party headers
  pkgconfig/   .pc files for the third-party libraries

The third-party libraries are either the static libraries that build-libraries.sh made (the
shipped build: --libraries DIR, then ARCH/include, ARCH/lib and ARCH/pkgconfig per architecture
take the place of include/ and pkgconfig/), or link stubs of this machine's Debian builds (a
library's exports are those of its Debian build, nm -D --defined-only), which the program finds
through its run path, as Homebrew's. libSystem's stub comes with the toolchain. Every stub
lists both x86_64 and arm64, so a symbol that macOS lacks fails the link on either architecture.

  python3 scripts/macos/make-sdk.py [--libraries DIR] OUT
  python3 scripts/macos/make-sdk.py --frameworks-only OUT
"""

import shutil
import subprocess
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

# Third-party libraries: the stub's name, the Debian shared object it mirrors (by its -dev link),
# and the install name. The libraries come from the package manager on a Mac, so the program
# finds them through its run path.
LIBRARIES = {
    "curl": ("libcurl.so", "@rpath/libcurl.4.dylib"),
    "ssl": ("libssl.so", "@rpath/libssl.3.dylib"),
    "crypto": ("libcrypto.so", "@rpath/libcrypto.3.dylib"),
    "harfbuzz": ("libharfbuzz.so", "@rpath/libharfbuzz.0.dylib"),
    "pixman-1": ("libpixman-1.so", "@rpath/libpixman-1.0.dylib"),
    "png16": ("libpng16.so", "@rpath/libpng16.16.dylib"),
    "z": ("libz.so", "@rpath/libz.1.dylib"),
}

# pkg-config modules: name -> (include subfolder or "", libraries).
MODULES = {
    "libcurl": ("", ["curl"]),
    "openssl": ("", ["ssl", "crypto"]),
    "libssl": ("", ["ssl"]),
    "libcrypto": ("", ["crypto"]),
    "harfbuzz": ("harfbuzz", ["harfbuzz"]),
    "pixman-1": ("pixman-1", ["pixman-1"]),
    "libpng": ("libpng16", ["png16"]),
    "libpng16": ("libpng16", ["png16"]),
    "zlib": ("", ["z"]),
}
MODULE_VERSION_OF = {"libssl": "openssl", "libcrypto": "openssl", "libpng16": "libpng"}


def multiarch():
    return subprocess.check_output(["gcc", "-print-multiarch"], text=True).strip()


def link(target, name):
    target = Path(target)
    if not target.exists():
        sys.exit(f"make-sdk: {target} is missing (run scripts/install-deps.sh)")
    name.parent.mkdir(parents=True, exist_ok=True)
    name.symlink_to(target)


def make_includes(out, triplet):
    include = out / "include"
    link(f"/usr/include/{triplet}/curl", include / "curl")
    for name in ("rapidjson", "harfbuzz", "pixman-1", "libpng16"):
        link(f"/usr/include/{name}", include / name)
    for name in ("zlib.h", "zconf.h"):
        link(f"/usr/include/{name}", include / name)
    # OpenSSL's headers are split between the common folder and the architecture's own.
    for folder in (Path("/usr/include/openssl"), Path(f"/usr/include/{triplet}/openssl")):
        for header in sorted(folder.glob("*.h")):
            if not (include / "openssl" / header.name).exists():
                link(header, include / "openssl" / header.name)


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


def debian_exports(shared_object):
    listing = subprocess.check_output(["nm", "-D", "--defined-only", shared_object], text=True)
    symbols = []
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) < 3 or fields[1] in ("A", "a"):
            continue
        symbols.append(fields[2].split("@", 1)[0])
    return symbols


def make_frameworks(out):
    for name, install_name in FRAMEWORKS.items():
        write_tbd(out / "Frameworks" / f"{name}.framework" / f"{name}.tbd", install_name,
                  read_export_list(HERE / "exports" / f"{name}.txt"))
    write_tbd(out / "lib" / "libobjc.tbd", "/usr/lib/libobjc.A.dylib",
              read_export_list(HERE / "exports" / "objc.txt"))


def make_stubs(out, triplet):
    for name, (dev_link, install_name) in LIBRARIES.items():
        shared_object = Path(f"/usr/lib/{triplet}") / dev_link
        if not shared_object.exists():
            sys.exit(f"make-sdk: {shared_object} is missing (run scripts/install-deps.sh)")
        write_tbd(out / "lib" / f"lib{name}.tbd", install_name, {ARCHS: debian_exports(shared_object)})


def make_pkgconfig(out):
    for module, (subfolder, libraries) in MODULES.items():
        version = subprocess.check_output(
            ["pkg-config", "--modversion", MODULE_VERSION_OF.get(module, module)], text=True).strip()
        cflags = f"-I{out / 'include' / subfolder}" if subfolder else f"-I{out / 'include'}"
        libs = " ".join(f"-l{name}" for name in libraries)
        (out / "pkgconfig").mkdir(parents=True, exist_ok=True)
        (out / "pkgconfig" / f"{module}.pc").write_text(
            f"Name: {module}\nDescription: {module} for the macOS cross-build\nVersion: {version}\n"
            f"Cflags: {cflags}\nLibs: -L{out / 'lib'} {libs}\n")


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
    frameworks_only = args[:1] == ["--frameworks-only"]
    libraries = None
    if frameworks_only:
        args = args[1:]
    elif args[:1] == ["--libraries"] and len(args) == 3:
        libraries, args = Path(args[1]).resolve(), args[2:]
    if len(args) != 1:
        sys.exit(__doc__)
    out = Path(args[0]).resolve()
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    make_frameworks(out)
    for entry in sorted((HERE / "headers").iterdir()):
        link(entry, out / "include" / entry.name)
    if frameworks_only:
        return
    if libraries:
        make_static(out, libraries)
        return
    triplet = multiarch()
    make_includes(out, triplet)
    make_stubs(out, triplet)
    make_pkgconfig(out)


if __name__ == "__main__":
    main()
