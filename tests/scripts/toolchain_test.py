"""Where the macOS cross-build keeps its toolchain and libraries (scripts/macos/toolchain.sh)."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "macos" / "toolchain.sh"


def cache_dir(environment):
    env = {"PATH": os.environ["PATH"], "HOME": "/nonexistent-home", **environment}
    return subprocess.run(["bash", "-c", 'source "$1" && echo "$vantoria_cache_dir"', "toolchain", str(SCRIPT)],
                          env=env, capture_output=True, text=True, check=True).stdout.strip()


class Toolchain(unittest.TestCase):
    def test_the_cache_folder_is_resolved_however_it_is_spelled(self):
        # The library build maps the cache folder's spelling away from what the compilers record,
        # and they record resolved folders: a ".." or a link must not survive into it.
        with tempfile.TemporaryDirectory() as temp:
            real = Path(temp).resolve()
            (real / "clone").mkdir()
            (real / "link").symlink_to(real / "clone")
            cases = [
                ("default", {}, "/nonexistent-home/.cache/vantoria-setup"),
                ("XDG", {"XDG_CACHE_HOME": str(real / "xdg")}, str(real / "xdg" / "vantoria-setup")),
                ("dot-dot", {"VANTORIA_CACHE_DIR": str(real / "clone" / ".." / "cache")}, str(real / "cache")),
                ("link", {"VANTORIA_CACHE_DIR": str(real / "link" / "cache")}, str(real / "clone" / "cache")),
            ]
            for what, environment, expected in cases:
                with self.subTest(what):
                    self.assertEqual(cache_dir(environment), expected)


if __name__ == "__main__":
    unittest.main()
