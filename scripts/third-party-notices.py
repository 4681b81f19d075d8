#!/usr/bin/python3
# Usage: scripts/third-party-notices.py BUILD_DIR [LINK_MAP] — prints the notices for what the static kivo.exe in BUILD_DIR contains, as its link map (default BUILD_DIR/kivo.map) lists it: each library's archive members and licence, taken from the TinyXML source that was compiled and from the installed Debian packages' copyright files; fails when the map names an archive or object whose licence it does not know.
# SPDX-License-Identifier: Apache-2.0
import os
import subprocess
import sys

from kivotools.notices import notices
from kivotools.script import usage_line


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(usage_line(__file__))
    build_dir = sys.argv[1]
    map_path = sys.argv[2] if len(sys.argv) == 3 else os.path.join(build_dir, "kivo.map")
    try:
        sys.stdout.write(notices(build_dir, map_path))
    except (OSError, KeyError, ValueError, subprocess.CalledProcessError) as error:
        sys.exit(f"third-party-notices.py: {error}")


if __name__ == "__main__":
    main()
