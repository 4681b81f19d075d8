#!/usr/bin/env python3
# Usage: scripts/apt-deb-src.py [APT_DIR] [CODENAME] — prints deb-src entries (deb822) for the distribution's own deb entries in APT_DIR (default /etc/apt): its sources.list, sources.list.d/*.list and *.sources; CODENAME (default this machine's) picks the suites.
# SPDX-License-Identifier: Apache-2.0
import glob
import os
import sys

# Options of the one-line format that deb822 spells as fields.
LINE_OPTIONS = {"signed-by": "Signed-By", "trusted": "Trusted"}


def codename():
    with open("/etc/os-release") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key == "VERSION_CODENAME":
                return value.strip('"')
    sys.exit("apt-deb-src.py: no VERSION_CODENAME in /etc/os-release")


def stanzas(text):
    """deb822 stanzas as lists of (field, value) with continuation lines kept in the value."""
    stanza = []
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        if not line.strip():
            if stanza:
                yield stanza
            stanza = []
        elif line[0] in " \t" and stanza:
            stanza[-1] = (stanza[-1][0], stanza[-1][1] + "\n" + line)
        else:
            field, _, value = line.partition(":")
            stanza.append((field.strip(), value.strip()))
    if stanza:
        yield stanza


def from_line(line):
    """A one-line entry ('deb [opts] URI SUITE COMPONENT...') as a stanza, None if it is none."""
    words = line.split("#", 1)[0].split()
    if not words or words[0] != "deb":
        return None
    words = words[1:]
    fields = []
    if words and words[0].startswith("["):
        options = []
        while words:
            options.append(words.pop(0))
            if options[-1].endswith("]"):
                break
        for option in " ".join(options).strip("[] ").split():
            key, _, value = option.partition("=")
            if key in LINE_OPTIONS:
                fields.append((LINE_OPTIONS[key], value))
    if len(words) < 2:
        return None
    return [("Types", "deb"), ("URIs", words[0]), ("Suites", words[1]),
            ("Components", " ".join(words[2:]))] + fields


def deb_entries(apt_dir):
    """Every enabled deb entry apt reads, as stanzas."""
    lists = [os.path.join(apt_dir, "sources.list")] + sorted(
        glob.glob(os.path.join(apt_dir, "sources.list.d", "*.list")))
    for path in lists:
        if os.path.isfile(path):
            with open(path) as f:
                yield from filter(None, map(from_line, f))
    for path in sorted(glob.glob(os.path.join(apt_dir, "sources.list.d", "*.sources"))):
        with open(path) as f:
            for stanza in stanzas(f.read()):
                fields = dict(stanza)
                if "deb" in fields.get("Types", "").split() and fields.get("Enabled", "yes") != "no":
                    yield stanza


def deb_src(stanza, release):
    """The deb-src twin of a deb entry, for the release's own suites only; None if it has none."""
    fields = dict(stanza)
    suites = [s for s in fields.get("Suites", "").split() if s == release or s.startswith(release + "-")]
    if not suites:
        return None
    out = []
    for field, value in stanza:
        if field == "Types":
            value = "deb-src"
        elif field == "Suites":
            value = " ".join(suites)
        elif field in ("Architectures", "Enabled"):
            continue
        out.append(f"{field}:{'' if value.startswith(chr(10)) else ' '}{value}")
    return "\n".join(out)


def main():
    apt_dir = sys.argv[1] if len(sys.argv) > 1 else "/etc/apt"
    release = sys.argv[2] if len(sys.argv) > 2 else codename()
    entries = []
    for stanza in deb_entries(apt_dir):
        entry = deb_src(stanza, release)
        if entry and entry not in entries:
            entries.append(entry)
    if not entries:
        sys.exit(f"apt-deb-src.py: no deb entry for {release} in {apt_dir}")
    print("\n\n".join(entries))


if __name__ == "__main__":
    main()
