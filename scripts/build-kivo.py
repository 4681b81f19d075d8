#!/usr/bin/python3
# Usage: scripts/build-kivo.py [--preset NAME] [--commit COMMIT [--source-dir DIR]] [--execution-level LEVEL] [--tests] [--target NAME]... [--configure-only] [--show-configure] BUILD_DIR [-DNAME=VALUE...] — builds kivo (kivo.exe with the default preset, windows) and any further targets (all: every one) in BUILD_DIR with the given CMake variables, or only configures it (for a compile database), showing CMake's messages or not, from the work tree or from a fresh copy of COMMIT (only committed files; in DIR, default BUILD_DIR-source, emptied first), and prints the built kivo's path.
# SPDX-License-Identifier: Apache-2.0
import argparse
import subprocess
import sys

from kivotools.build import build_kivo
from kivotools.script import usage_line


def main():
    parser = argparse.ArgumentParser(usage=usage_line(__file__).removeprefix("Usage: "))
    parser.add_argument("--preset", default="windows")
    parser.add_argument("--commit")
    parser.add_argument("--source-dir")
    parser.add_argument("--execution-level")
    parser.add_argument("--tests", action="store_true")
    parser.add_argument("--target", action="append", default=[])
    parser.add_argument("--configure-only", action="store_true")
    parser.add_argument("--show-configure", action="store_true")
    parser.add_argument("build_dir")
    options, cmake_args = parser.parse_known_args()
    if any(not argument.startswith("-D") for argument in cmake_args):
        parser.error("unknown arguments: " + " ".join(cmake_args))
    try:
        print(build_kivo(options.build_dir, preset=options.preset, execution_level=options.execution_level,
                         commit=options.commit, cmake_args=cmake_args, source_dir=options.source_dir,
                         targets=() if options.configure_only else ("kivo", *options.target),
                         tests=options.tests, configure_output=sys.stdout if options.show_configure else None))
    except subprocess.CalledProcessError as error:
        sys.exit(f"build-kivo.py: {' '.join(map(str, error.cmd))} failed (exit code {error.returncode})")


if __name__ == "__main__":
    main()
