#!/usr/bin/python3
# Usage: scripts/check-pe.py KIVO.EXE [BUILD_DIR] — static checks of a built (or signed) kivo.exe against BUILD_DIR's CMakeCache.txt and link map (default: the exe's directory): format, subsystem, header flags (NO_SEH included), stack guard, imports, manifest, version information, icon, time stamps; one ok/FAIL line per check, exits 1 if any fails. Without a build tree (a shipped kivo.exe: no BUILD_DIR given and no CMakeCache.txt beside it) it checks what the exe alone shows and prints a skip line for each check that needs the build.
# SPDX-License-Identifier: Apache-2.0
import json
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

import pefile

from kivotools.build import cmake_cache
from kivotools.checks import Checks
from kivotools.pe import (ASM_V1, ASM_V3, COMPATIBILITY, RT_MANIFEST, SETTINGS_2016, SETTINGS_2019, flag_names,
                          four_parts, guard_address, guard_reads, icon_file_images, icon_images, image_size,
                          resource_stamps, resources, seh_frame_writes, version_strings)
from kivotools.script import usage_line

# DLLs that every Windows kivo runs on has.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "advapi32.dll", "user32.dll", "ole32.dll"}
SUPPORTED_OS = {
    "Vista": "e2011457-1546-43c5-a5fe-008deee3d3f0",
    "7": "35138b9a-5d96-4fbd-8e2d-a2440225f93a",
    "8": "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
    "8.1": "1f676c76-80e1-4239-95bb-83d0f6d0da78",
    "10/11": "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a",
}


def icon_check(images):
    """Every size from 16 to 256 pixels there, each image the size its directory says."""
    words, bad = [], []
    for (width, height), image in images:
        word = f"{width}x{height}"
        if image is None or image_size(image) != (width, height):
            bad.append(word)
        words.append(word)
    missing = [f"{s}x{s}" for s in (16, 24, 32, 48, 256) if f"{s}x{s}" not in words]
    detail = " ".join(words) or "none"
    if missing:
        detail += " (lacks " + " ".join(missing) + ")"
    if bad:
        detail += " (wrong or missing image: " + " ".join(bad) + ")"
    return not missing and not bad and bool(words), detail


EXECUTION_LEVELS = ("requireAdministrator", "highestAvailable", "asInvoker")


def manifest_checks(checks, text, expected_level, expected_version):
    """The manifest, parsed as XML, against what the build asked for; an
    |expected_level| of None takes any level a build can ask for."""
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as error:
        checks.check("manifest is well-formed XML", False, str(error))
        return
    checks.check("manifest is well-formed XML", root.tag == ASM_V1 + "assembly",
                 f"{len(text)} bytes, root {root.tag}")
    identity = root.findall(ASM_V1 + "assemblyIdentity")
    checks.same("manifest assembly version", identity[0].get("version") if len(identity) == 1 else None,
                four_parts(expected_version))
    levels = root.findall(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                          f"{ASM_V3}requestedExecutionLevel")
    found = [(level.get("level"), level.get("uiAccess")) for level in levels]
    if expected_level is None and len(found) == 1 and found[0][0] in EXECUTION_LEVELS:
        expected_level = found[0][0]
    checks.same("manifest requestedExecutionLevel", found, [(expected_level or " or ".join(EXECUTION_LEVELS), "false")])
    settings = f"{ASM_V3}application/{ASM_V3}windowsSettings/"
    code_page = root.findall(settings + SETTINGS_2019 + "activeCodePage")
    checks.same("manifest activeCodePage", [e.text for e in code_page], ["UTF-8"])
    long_paths = root.findall(settings + SETTINGS_2016 + "longPathAware")
    checks.same("manifest longPathAware", [e.text for e in long_paths], ["true"])
    ids = {e.get("Id") for e in root.findall(
        f"{COMPATIBILITY}compatibility/{COMPATIBILITY}application/{COMPATIBILITY}supportedOS")}
    for name, guid in SUPPORTED_OS.items():
        checks.check(f"manifest supportedOS Windows {name}", "{" + guid + "}" in ids, guid)


def version_checks(checks, strings, cache):
    product_version = cache.get("KIVO_PRODUCT_VERSION")
    file_version = four_parts(cache.get("CMAKE_PROJECT_VERSION", ""))
    for name, variable in (("CompanyName", "KIVO_COMPANY_NAME"), ("ProductName", "KIVO_PRODUCT_NAME"),
                           ("FileDescription", "KIVO_FILE_DESCRIPTION"),
                           ("LegalCopyright", "KIVO_LEGAL_COPYRIGHT")):
        checks.same("version " + name, strings.get(name), cache.get(variable))
    checks.same("version Comments (the commit)", strings.get("Comments"),
                "commit " + cache.get("KIVO_BUILT_REVISION", "?"))
    checks.same("version ProductVersion", (strings.get("ProductVersion"), strings.get("FixedProductVersion")),
                (product_version, four_parts(product_version or "")))
    checks.same("version FileVersion", (strings.get("FileVersion"), strings.get("FixedFileVersion")),
                (file_version, file_version))


def shipped_version_checks(checks, strings):
    """The version information of a kivo.exe without its build: every name
    there, the commit named, each version the same in text and in numbers."""
    for name in ("CompanyName", "ProductName", "FileDescription", "LegalCopyright"):
        checks.check("version " + name, bool(strings.get(name)), repr(strings.get(name)))
    comments = strings.get("Comments", "")
    checks.check("version Comments (the commit)", re.fullmatch(r"commit [0-9a-f]{12}", comments) is not None,
                 repr(comments))
    product_version = strings.get("ProductVersion", "")
    checks.same("version ProductVersion", four_parts(product_version), strings.get("FixedProductVersion"))
    checks.same("version FileVersion", strings.get("FileVersion"), strings.get("FixedFileVersion"))


def header_checks(checks, pe, arch):
    magic = {0x10B: "PE32", 0x20B: "PE32+"}.get(pe.OPTIONAL_HEADER.Magic, "unknown")
    machine = pefile.MACHINE_TYPE.get(pe.FILE_HEADER.Machine, "?").replace("IMAGE_FILE_MACHINE_", "").lower()
    checks.same("format", f"{magic} {machine}", {"i686": "PE32 i386", "x86_64": "PE32+ amd64"}.get(arch))
    checks.same("subsystem (2: GUI)", pe.OPTIONAL_HEADER.Subsystem, 2)
    checks.same("PE time stamp", pe.FILE_HEADER.TimeDateStamp, 0)
    checks.same("resource time stamps", max(resource_stamps(pe), default=0), 0)
    flags = flag_names(pe)
    wanted = ["NX_COMPAT", "DYNAMIC_BASE", "TERMINAL_SERVER_AWARE"]
    if arch == "i686":
        # 32-bit only: an image without SafeSEH tables must promise to use no SEH.
        wanted.append("NO_SEH")
    for flag in wanted:
        checks.check("header flag " + flag, flag in flags, " ".join(sorted(flags)))
    imports = sorted({entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])})
    strange = [dll for dll in imports if dll not in SYSTEM_DLLS]
    checks.check("imports", bool(imports) and not strange,
                 " ".join(imports) + (f" (not on every Windows: {' '.join(strange)})" if strange else ""))


HARDENING_FLAGS = ("-fstack-protector-strong", "-D_FORTIFY_SOURCE=2")


def compiled_hardened(build_dir):
    """Whether every C or C++ source of the build was compiled with the hardening flags."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as database:
        # Ninja lists the resource script too, whose compiler takes no such flags.
        commands = [c for c in json.load(database) if not c["file"].endswith(".rc")]
    unhardened = [os.path.basename(c["file"]) for c in commands
                  if not all(flag in c.get("arguments", c.get("command", "").split()) for flag in HARDENING_FLAGS)]
    detail = f"{len(commands) - len(unhardened)} of {len(commands)} sources with {' '.join(HARDENING_FLAGS)}"
    if unhardened:
        detail += "; not: " + " ".join(unhardened)
    return bool(commands) and not unhardened, detail


def no_seh_frames(pe):
    """On 32 bits: the code installs no SEH frame."""
    writes = seh_frame_writes(pe)
    return writes == 0, f"{writes} writes to %fs:0 (NO_SEH must be true)"


def code_checks(checks, pe, arch, build_dir):
    """How the code was built, and what it does: reads the stack guard; on 32
    bits, installs no SEH frame."""
    checks.run("compiled hardened", compiled_hardened, build_dir)
    def guard():
        address = guard_address(os.path.join(build_dir, "kivo.map"))
        if address is None:
            return False, "the link map has no __stack_chk_guard: built without stack protection"
        reads = guard_reads(pe, address)
        return reads > 0, f"{reads} reads of __stack_chk_guard (0x{address:x})"
    checks.run("stack guard", guard)
    if arch == "i686":
        checks.run("no SEH frames", no_seh_frames, pe)


def check(exe, build_dir):
    """Checks |exe| against |build_dir|'s cache and link map, or, with a
    |build_dir| of None, against what a shipped 32-bit kivo.exe must be."""
    checks = Checks()
    cache = cmake_cache(build_dir) if build_dir is not None else None
    arch = cache.get("KIVO_PE_ARCH") if cache is not None else "i686"
    if arch not in ("i686", "x86_64"):
        sys.exit(f"check-pe.py: {build_dir} is not a Windows build of kivo")
    pe = pefile.PE(exe)
    header_checks(checks, pe, arch)
    if cache is not None:
        code_checks(checks, pe, arch, build_dir)
    else:
        checks.skip("compiled hardened", "needs the build's compile_commands.json")
        checks.skip("stack guard", "needs the build's link map (kivo.map)")
        checks.run("no SEH frames", no_seh_frames, pe)
    found = resources(pe)
    checks.run("manifest present", lambda: (
        (RT_MANIFEST, 1) in found, f"{len(found.get((RT_MANIFEST, 1), b''))} bytes"))
    strings = version_strings(pe)
    manifest = found.get((RT_MANIFEST, 1), b"").decode("utf-8", "replace")
    if cache is not None:
        manifest_checks(checks, manifest, cache.get("KIVO_EXECUTION_LEVEL"), cache.get("KIVO_PRODUCT_VERSION", ""))
        version_checks(checks, strings, cache)
    else:
        manifest_checks(checks, manifest, None, strings.get("ProductVersion", ""))
        shipped_version_checks(checks, strings)
    images = icon_images(found)
    checks.run("icon sizes", icon_check, images)
    if cache is not None:
        checks.run("icon is KIVO_ICON's", lambda: (
            sorted(image or b"" for _, image in images) == sorted(icon_file_images(cache["KIVO_ICON"])),
            cache.get("KIVO_ICON")))
    else:
        checks.skip("icon is KIVO_ICON's", "needs the build's KIVO_ICON")
    return checks.verdict("all checks passed" if cache is not None else
                          "all checks that the exe alone allows passed")


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(usage_line(__file__))
    exe = sys.argv[1]
    build_dir = sys.argv[2] if len(sys.argv) == 3 else os.path.dirname(exe) or "."
    if len(sys.argv) == 2 and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        print(f"check-pe.py: no build tree beside {exe}: checking what the exe alone shows")
        build_dir = None
    try:
        sys.exit(check(exe, build_dir))
    except (OSError, pefile.PEFormatError) as error:
        sys.exit(f"check-pe.py: {error}")


if __name__ == "__main__":
    main()
