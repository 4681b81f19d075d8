# SPDX-License-Identifier: Apache-2.0
"""Running Windows programs under Wine for the checks: the project's prefix,
a per-user install directory in it, the example application, and waiting
for what a started program writes."""
import os
import subprocess
import time

from kivotools.build import REPO
from kivotools.checks import read, run

WINE = os.path.join(REPO, "scripts/wine.sh")


def wine(*command, cwd=None):
    """Runs a Windows program under Wine, in the working directory |cwd|
    (a Unix path; default ours); returns (exit code, output)."""
    done = subprocess.run((WINE,) + command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                          cwd=cwd, check=False)
    return done.returncode, done.stdout.replace("\r", "")


def can_run_32bit():
    """Whether this machine runs the 32-bit kivo.exe under Wine."""
    return subprocess.run([WINE, "--can-run-32bit"], check=False).returncode == 0


def local_app_data(name):
    """(the Windows path, the Unix path) of %LOCALAPPDATA%\\NAME, where a per-user installer puts NAME."""
    _, local = wine("cmd", "/c", "echo", "%LOCALAPPDATA%")
    windows = local.strip() + "\\" + name
    _, unix = wine("winepath", "-u", windows)
    return windows, unix.strip()


def build_example_app(out):
    """The example application (examples/nsis/example-app.cc), which writes
    the parameter line it got to started.txt beside itself."""
    run("i686-w64-mingw32-g++-posix", "-O2", "-Wall", "-Wextra", "-Werror", "-static", "-municode", "-mwindows",
        os.path.join(REPO, "examples/nsis/example-app.cc"), "-o", out)


def wait_for(path, seconds=30):
    """The text of |path| once a started program has written it, or None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        text = read(path)
        if text is not None:
            return text
        time.sleep(0.2)
    return None
