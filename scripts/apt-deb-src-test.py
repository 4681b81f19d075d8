#!/usr/bin/env python3
# Usage: scripts/apt-deb-src-test.py — runs scripts/apt-deb-src.py on small apt configurations (one-line and deb822) and checks the deb-src entries it derives.
# SPDX-License-Identifier: Apache-2.0
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "apt-deb-src.py")

DEB822_KEY = """\
Types: deb
URIs: file:/srv/mirror/debian
Suites: bookworm bookworm-updates trixie
Components: main
Architectures: amd64
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL
 -----END PGP PUBLIC KEY BLOCK-----
"""

# (name, {file: text}, expected output for bookworm, or None when it must fail)
CASES = [
    ("one-line entries, options and comments", {
        "sources.list": "# a comment\n"
                        "deb file:/srv/mirror/debian bookworm main contrib # trailing\n"
                        "deb [arch=amd64 signed-by=/k.gpg] file:/srv/mirror/security bookworm-security main\n"
                        "deb-src file:/srv/mirror/debian bookworm main\n",
    }, "Types: deb-src\nURIs: file:/srv/mirror/debian\nSuites: bookworm\nComponents: main contrib\n\n"
       "Types: deb-src\nURIs: file:/srv/mirror/security\nSuites: bookworm-security\n"
       "Components: main\nSigned-By: /k.gpg\n"),
    ("deb822 with an inline key, other releases' suites dropped", {
        "sources.list.d/debian.sources": DEB822_KEY,
    }, "Types: deb-src\nURIs: file:/srv/mirror/debian\nSuites: bookworm bookworm-updates\n"
       "Components: main\nSigned-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGPL\n"
       " -----END PGP PUBLIC KEY BLOCK-----\n"),
    ("disabled stanzas, deb-src only and other distributions' entries are left out", {
        "sources.list.d/a.sources": "Types: deb\nURIs: file:/srv/off/\nSuites: bookworm\n"
                                    "Components: main\nEnabled: no\n\n"
                                    "Types: deb-src\nURIs: file:/srv/src/\nSuites: bookworm\n"
                                    "Components: main\n",
        "sources.list.d/vendor.list": "deb file:/srv/vendor/apt nodistro main\n"
                                      "deb file:/srv/vendor/apt cloud-bookworm main\n",
        "sources.list.d/both.sources": "Types: deb deb-src\nURIs: file:/srv/both/\n"
                                       "Suites: bookworm\nComponents: main\n",
    }, "Types: deb-src\nURIs: file:/srv/both/\nSuites: bookworm\nComponents: main\n"),
    ("the same entry in both formats once", {
        "sources.list": "deb file:/srv/mirror/debian bookworm main\n",
        "sources.list.d/debian.sources": "Types: deb\nURIs: file:/srv/mirror/debian\n"
                                         "Suites: bookworm\nComponents: main\n",
    }, "Types: deb-src\nURIs: file:/srv/mirror/debian\nSuites: bookworm\nComponents: main\n"),
    ("nothing for this release", {
        "sources.list": "deb file:/srv/mirror/debian trixie main\n",
    }, None),
]


class AptDebSrcTest(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as apt_dir:
                os.mkdir(os.path.join(apt_dir, "sources.list.d"))
                for path, text in files.items():
                    with open(os.path.join(apt_dir, path), "w") as f:
                        f.write(text)
                run = subprocess.run([sys.executable, SCRIPT, apt_dir, "bookworm"],
                                     capture_output=True, text=True)
                if expected is None:
                    self.assertNotEqual(run.returncode, 0)
                    self.assertIn("no deb entry", run.stderr)
                else:
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertEqual(run.stdout, expected)


if __name__ == "__main__":
    unittest.main()
