# SPDX-License-Identifier: Apache-2.0
"""The notices for what a static kivo.exe contains, as its link map lists it."""
import glob
import os
import re
import subprocess
import textwrap

from kivotools.build import cmake_cache

OWN = {"objects.a", "libkivo_core.a"}
GCC_RUNTIME = ("libstdc++.a", "libsupc++.a", "libgcc.a", "libgcc_eh.a", "libssp.a", "libssp_nonshared.a",
               "crtbegin.o", "crtend.o")
MINGW_RUNTIME = ("crt2.o", "libmingw32.a", "libmingwex.a", "libmsvcrt.a", "libmoldname.a")
WINPTHREADS = ("libpthread.a", "libwinpthread.a")
# Import libraries: stubs that name functions of Windows' own DLLs.
IMPORT_LIBRARY = re.compile(r"lib(kernel32|advapi32|shell32|user32|gdi32|ole32|oleaut32|uuid|comdlg32|winspool)\.a$")


def linked(map_path):
    """{input file name: (path, set of member names)} of every archive member
    and object file the link map says went into the image."""
    inputs = {}
    with open(map_path, encoding="utf-8", errors="replace") as link_map:
        text = link_map.read()
    included = text.split("Archive member included to satisfy reference by file (symbol)", 1)[-1]
    included = re.split(r"\n(?:Discarded input sections|Memory Configuration|Allocating common symbols)", included)[0]
    for path, member in re.findall(r"^(\S+\.a)\(([^)]+)\)", included, re.M):
        inputs.setdefault(os.path.basename(path), (path, set()))[1].add(member)
    for path in re.findall(r"^LOAD (\S+\.o)$", text, re.M):
        inputs.setdefault(os.path.basename(path), (path, set()))
    return inputs


def member_stem(member):
    """The source file's stem of an archive member: lib32_libmingwex_a-gdtoa.o -> gdtoa."""
    stem = re.sub(r"\.(cpp|cc|c)?\.?obj$|\.o$", "", member)
    return re.sub(r"^lib\w*?_(?:a|la)-", "", stem)


def debian_package(path):
    owner = subprocess.run(["dpkg", "-S", os.path.realpath(path)], stdout=subprocess.PIPE, text=True,
                           check=True).stdout.splitlines()[0]
    package = owner.split(":")[0]
    version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], stdout=subprocess.PIPE,
                             text=True, check=True).stdout
    return package, version


def dep5_paragraphs(path):
    """The paragraphs of a machine-readable copyright file: [{field: value}]."""
    paragraphs = []
    with open(path, encoding="utf-8") as copyright_file:
        for block in re.split(r"\n\s*\n", copyright_file.read()):
            fields, name = {}, None
            for line in block.splitlines():
                if line.startswith((" ", "\t")) and name:
                    fields[name] += "\n" + line
                elif ":" in line:
                    name, value = line.split(":", 1)
                    fields[name] = value.strip()
            if fields:
                paragraphs.append(fields)
    return paragraphs


def licence_text(paragraphs, field):
    """The licence named by a License field, its text from the field or a standalone paragraph."""
    name, _, text = field.partition("\n")
    if not text:
        text = next((p["License"].partition("\n")[2] for p in paragraphs
                     if "Files" not in p and p.get("License", "").partition("\n")[0] == name), "")
    body = "\n".join("" if line.strip() == "." else line[1:] if line.startswith(" ") else line
                     for line in text.splitlines())
    return name, body


def dep5_section(copyright_path, prefix, stems, always):
    """The Copyright and License of each paragraph of files under |prefix| that the
    linked members come from (by file name), plus the paragraphs of the patterns in |always|."""
    paragraphs = dep5_paragraphs(copyright_path)
    out = []
    for paragraph in paragraphs:
        files = [f for f in paragraph.get("Files", "").split() if f in always or (
            f.startswith(prefix) and "*" not in f and os.path.splitext(os.path.basename(f))[0] in stems)]
        if not files:
            continue
        name, body = licence_text(paragraphs, paragraph["License"])
        holders = "; ".join(line.strip() for line in paragraph.get("Copyright", "").splitlines())
        out.append(wrap("Files: ", " ".join(files)) + f"\nCopyright: {holders}\nLicence: {name}\n\n{body}\n")
    return "\n".join(out)


def wrap(head, text):
    return textwrap.fill(text, width=96, initial_indent=head, subsequent_indent="    ",
                         break_on_hyphens=False, break_long_words=False)


def collapse_stubs(members):
    """Import stubs, one per imported function (libkernel32s00020.o), as one entry with their count."""
    stubs = {}
    for member in members:
        match = re.match(r"(.*s)\d{5}\.o$", member)
        if match:
            stubs[match.group(1)] = stubs.get(match.group(1), 0) + 1
    rest = [m for m in members if not re.match(r".*s\d{5}\.o$", m)]
    return rest + [f"{prefix}NNNNN.o (import stubs: {count})" for prefix, count in sorted(stubs.items())]


def covers(inputs, wanted):
    """'Covers:' lines for the inputs that |wanted|(name) picks, with the members each contributed."""
    lines = []
    for name in sorted(filter(wanted, inputs)):
        members = " ".join(collapse_stubs(sorted(inputs[name][1]))) or "(loaded whole)"
        lines.append(wrap(f"  {name}: ", members))
    return "Covers:\n" + "\n".join(lines)


def tinyxml_section(inputs, cache_dir):
    sources = sorted(glob.glob(os.path.join(cache_dir, "tinyxml-2.6*", "tinyxml.h")))
    if not sources:
        raise FileNotFoundError(f"no TinyXML source in {cache_dir}")
    with open(sources[-1], encoding="utf-8", errors="replace") as header:
        notice = header.read().split("*/", 1)[0].lstrip("/*\n").rstrip()
    source_package = sorted(os.path.basename(p)[:-4] for p in glob.glob(os.path.join(cache_dir, "tinyxml_*.dsc")))
    return ("TinyXML, the XML parser that reads kivo.xml\n"
            f"Compiled for kivo.exe from {os.path.basename(os.path.dirname(sources[-1]))} (Debian's source\n"
            f"package {' '.join(source_package)}); its notice (zlib licence), from tinyxml.h:\n"
            f"{covers(inputs, lambda n: n == 'libtinyxml.a')}\n\n{notice}\n")


def debian_section(title, inputs, names, package, copyright_path, prefix, always, also_covers=None):
    """A library from one Debian package: |title|, the inputs it covers (those in |names|, and
    those whose names |also_covers| matches), and the parts of the package's copyright file for
    the files under |prefix| that the members of |names| come from."""
    name_of, version = package
    stems = {member_stem(m) for name in names for m in inputs.get(name, ("", set()))[1]}
    return (f"{title}\n"
            f"From the Debian package {name_of} {version}; the parts of its copyright file for these files:\n"
            f"{covers(inputs, lambda n: n in names or bool(also_covers and also_covers.match(n)))}\n\n"
            f"{dep5_section(copyright_path, prefix, stems, always)}")


def gcc_section(inputs, copyright_path, gcc_version, packages):
    with open(copyright_path, encoding="utf-8") as copyright_file:
        text = copyright_file.read()
    match = re.search(r"^GCC RUNTIME LIBRARY EXCEPTION\n.*?^2\. No Weakening of GCC Copyleft\.\n.*?\n\n",
                      text, re.S | re.M)
    if not match:
        raise ValueError(f"{copyright_path} holds no GCC Runtime Library Exception")
    return (f"GCC {gcc_version}'s runtime libraries: libstdc++ (the C++ library), libgcc and libgcc_eh\n"
            "(support routines and exception unwinding), libssp (the stack guard and checked memory\n"
            "functions), and the start-up files crtbegin.o and crtend.o\n"
            f"From the Debian packages {'; '.join(packages)}.\n"
            f"{covers(inputs, lambda n: n in GCC_RUNTIME)}\n\n"
            "Copyright (C) Free Software Foundation, Inc. These libraries are free software under the\n"
            "GNU General Public License, version 3 or later, with version 3.1 of the GCC Runtime Library\n"
            "Exception, whose text follows. The exception applies to kivo.exe: it was compiled by GCC\n"
            "alone (an Eligible Compilation Process) from sources that are not based on these libraries\n"
            "(Independent Modules), so it may be conveyed under terms of kivo's choice, the Apache\n"
            "License 2.0 (LICENSE.txt).\n\n"
            f"{match.group(0).rstrip()}\n")


def notices(build_dir, map_path):
    cache = cmake_cache(build_dir)
    inputs = linked(map_path)
    known = OWN | set(GCC_RUNTIME) | set(MINGW_RUNTIME) | set(WINPTHREADS) | {"libtinyxml.a"}
    unknown = sorted(n for n in inputs if n not in known and not IMPORT_LIBRARY.match(n))
    if unknown:
        raise ValueError("the link map names what no notice covers: " + " ".join(unknown))
    compiler = f"{cache['KIVO_PE_ARCH']}-w64-mingw32-gcc-posix"
    gcc_version = subprocess.run([compiler, "-dumpfullversion"], stdout=subprocess.PIPE, text=True,
                                 check=True).stdout.strip().split("-")[0]
    mingw = debian_package(inputs["crt2.o"][0])
    mingw_copyright = f"/usr/share/doc/{mingw[0]}/copyright"
    gcc_packages = sorted({"%s %s" % debian_package(inputs[n][0]) for n in GCC_RUNTIME if n in inputs})
    gcc_copyright = f"/usr/share/doc/{debian_package(inputs['libstdc++.a'][0])[0]}/copyright"
    sections = [tinyxml_section(inputs, cache["KIVO_CACHE_DIR"]),
                debian_section("The MinGW-w64 runtime: start-up code, C library glue, number conversion (gdtoa) "
                               "and the\nimport libraries of Windows' own DLLs", inputs, MINGW_RUNTIME, mingw,
                               mingw_copyright, "mingw-w64-crt/", {"*", "mingw-w64-crt/gdtoa/*"}, IMPORT_LIBRARY),
                debian_section("winpthreads, the MinGW-w64 threads library (under the C++ library's threads and "
                               "locks)", inputs, WINPTHREADS, mingw, mingw_copyright,
                               "mingw-w64-libraries/winpthreads/src/", {"mingw-w64-libraries/winpthreads/*"}),
                gcc_section(inputs, gcc_copyright, gcc_version, gcc_packages)]
    head = ("THIRD-PARTY NOTICES\n===================\n\n"
            "kivo.exe is linked statically: besides kivo's own code (Apache License 2.0, see\n"
            "LICENSE.txt) it contains parts of the libraries below, exactly the archive members that\n"
            "the link map of this build lists under each one's \"Covers:\".\n")
    body = "".join(f"\n\n{i}. {section}" for i, section in enumerate(sections, 1))
    return head + body

