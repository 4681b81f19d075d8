# SPDX-License-Identifier: Apache-2.0
"""What every script of scripts/ shares: its usage line, and reading the
version an install directory's kivo.xml configures."""
from kivotools.checks import read


def usage_line(script):
    """The usage line of |script| (a script's __file__): its second line,
    "Usage: ...", without the comment's "# "."""
    with open(script, encoding="utf-8") as source:
        return source.read().splitlines()[1].removeprefix("# ")


def configured_version(config):
    """The Version that the kivo.xml at path |config| names, or None when it
    is unreadable or names none."""
    text = read(config) or ""
    start = text.find('Version="')
    return text[start + 9:text.index('"', start + 9)] if start >= 0 else None
