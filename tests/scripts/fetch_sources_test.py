"""The source fetcher of the macOS build (scripts/macos/fetch-sources.py): the deb-src entries it
derives from a machine's apt sources, and the lock it checks downloads against."""

import hashlib
import importlib.util
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "macos" / "fetch-sources.py"
spec = importlib.util.spec_from_file_location("fetch_sources", SCRIPT)
fetch_sources = importlib.util.module_from_spec(spec)
spec.loader.exec_module(fetch_sources)


class FetchSources(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        self.root = Path(self.temp.name)

    def test_deb_src_entries_mirror_the_enabled_deb_entries(self):
        apt = self.root / "apt"
        (apt / "sources.list.d").mkdir(parents=True)
        (apt / "sources.list.d" / "debian.sources").write_text(
            "Types: deb\n"
            "# a comment inside the stanza\n"
            "URIs: http://mirror.example/debian\n"
            "Suites: bookworm bookworm-updates\n"
            "Components: main\n"
            "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
            "\n"
            "Types: deb\n"
            "URIs: http://mirror.example/disabled\n"
            "Suites: bookworm\n"
            "Components: main\n"
            "Enabled: no\n"
            "\n"
            "Types: deb-src\n"
            "URIs: http://mirror.example/sources-only\n"
            "Suites: bookworm\n"
            "Components: main\n")
        (apt / "sources.list.d" / "extra.list").write_text(
            "# deb http://commented.example/ bookworm main\n"
            "deb [arch=amd64,arm64 signed-by=/etc/keys/extra.gpg] http://extra.example/apt stable main contrib\n"
            "deb-src http://extra.example/apt stable main\n")
        (apt / "sources.list.d" / "ignored.list.disabled").write_text("deb http://ignored.example/ x main\n")
        entries = fetch_sources.source_entries(apt)
        self.assertEqual(entries, [
            {"Types": "deb-src", "URIs": "http://mirror.example/debian", "Suites": "bookworm bookworm-updates",
             "Components": "main", "Signed-By": "/usr/share/keyrings/debian-archive-keyring.gpg"},
            {"Types": "deb-src", "URIs": "http://extra.example/apt", "Suites": "stable",
             "Components": "main contrib", "Architectures": "amd64 arm64", "Signed-By": "/etc/keys/extra.gpg"},
        ])

    def test_the_lock_decides_which_downloads_are_good(self):
        good, bad = b"the upstream tarball", b"a tarball someone changed"
        lock = self.root / "third-party.lock"
        lock.write_text(
            "# comment\n"
            "package demo demo-src 1.0-1 tarball:demo_1.0.orig.tar.gz\n"
            f"file demo {hashlib.sha256(good).hexdigest()} demo_1.0.orig.tar.gz\n"
            f"file demo {hashlib.sha256(b'dsc').hexdigest()} demo_1.0-1.dsc\n")
        packages = fetch_sources.read_lock(lock)
        self.assertEqual(packages["demo"]["version"], "1.0-1")
        downloads = self.root / "downloads"
        downloads.mkdir()
        self.assertEqual([(n, f) for n, f, _ in fetch_sources.missing_files(packages, downloads)],
                         [("demo", "demo_1.0.orig.tar.gz"), ("demo", "demo_1.0-1.dsc")])
        (downloads / "demo_1.0.orig.tar.gz").write_bytes(bad)
        (downloads / "demo_1.0-1.dsc").write_bytes(b"dsc")
        (downloads / "unlocked.diff.gz").write_bytes(b"not named by the lock")
        missing = fetch_sources.missing_files(packages, downloads)
        self.assertEqual(len(missing), 1)
        self.assertIn("is not the locked", missing[0][2])
        (downloads / "demo_1.0.orig.tar.gz").write_bytes(good)
        self.assertEqual(fetch_sources.missing_files(packages, downloads), [])

    def test_a_malformed_lock_is_refused(self):
        cases = {
            "unknown unpack": "package demo demo 1.0 zip\n",
            "short hash": "package demo demo 1.0 dsc\nfile demo abc123 demo.dsc\n",
            "path in a file name": f"package demo demo 1.0 dsc\nfile demo {'0' * 64} ../demo.dsc\n",
            "file before its package": f"file demo {'0' * 64} demo.dsc\n",
        }
        for name, text in cases.items():
            with self.subTest(name):
                lock = self.root / "bad.lock"
                lock.write_text(text)
                with self.assertRaises(fetch_sources.LockError):
                    fetch_sources.read_lock(lock)

    def test_the_project_lock_pins_every_library(self):
        packages = fetch_sources.read_lock()
        self.assertEqual(sorted(packages), ["curl", "harfbuzz", "libpng", "openssl", "pixman", "zlib"])
        for name, entry in packages.items():
            with self.subTest(name):
                self.assertTrue(entry["files"])
                if entry["unpack"] == "dsc":
                    self.assertEqual(len([f for f in entry["files"] if f.endswith(".dsc")]), 1)


if __name__ == "__main__":
    unittest.main()
