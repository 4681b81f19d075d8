#!/usr/bin/python3
# Usage: scripts/check-pe.py KIVO.EXE [BUILD_DIR] — static checks of a built (or signed) kivo.exe against BUILD_DIR's CMakeCache.txt and link map (default: the exe's directory): format, subsystem, header flags (NO_SEH included), stack guard, imports, manifest, version information, icon, time stamps; one ok/FAIL line per check, exits 1 if any fails.
# SPDX-License-Identifier: Apache-2.0
import json
import os
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree

import pefile

from checks import Checks

RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# DLLs that every Windows kivo runs on has.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "advapi32.dll", "user32.dll"}
SUPPORTED_OS = {
    "Vista": "e2011457-1546-43c5-a5fe-008deee3d3f0",
    "7": "35138b9a-5d96-4fbd-8e2d-a2440225f93a",
    "8": "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
    "8.1": "1f676c76-80e1-4239-95bb-83d0f6d0da78",
    "10/11": "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a",
}
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"


def cmake_cache(build_dir):
    """{name: value} of BUILD_DIR/CMakeCache.txt."""
    values = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            match = re.match(r"([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                values[match.group(1)] = match.group(2)
    return values


def four_parts(version):
    """A version as Windows keeps it: 1.2 -> 1.2.0.0."""
    return ".".join((version.split(".") + ["0"] * 4)[:4])


def resources(pe):
    """{(type, name): bytes} of the first language of each resource."""
    found = {}
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory else []:
        for name in kind.directory.entries:
            data = name.directory.entries[0].data.struct
            found[(kind.id, name.id)] = pe.get_data(data.OffsetToData, data.Size)
    return found


def resource_stamps(pe):
    """Every time stamp in the resource directory tree."""
    stamps = []

    def walk(directory):
        stamps.append(directory.struct.TimeDateStamp)
        for entry in directory.entries:
            if hasattr(entry, "directory"):
                walk(entry.directory)

    if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        walk(pe.DIRECTORY_ENTRY_RESOURCE)
    return stamps


def flag_names(pe):
    value = pe.OPTIONAL_HEADER.DllCharacteristics
    return {name.replace("IMAGE_DLLCHARACTERISTICS_", "") for name, bit in pefile.dll_characteristics
            if bit & value and name.startswith("IMAGE_DLL")}


def version_strings(pe):
    """The version resource's strings, plus FixedFileVersion and FixedProductVersion."""
    facts = {}
    for info in getattr(pe, "VS_FIXEDFILEINFO", [])[:1]:
        for name in ("File", "Product"):
            ms, ls = getattr(info, name + "VersionMS"), getattr(info, name + "VersionLS")
            facts[f"Fixed{name}Version"] = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    for file_info in getattr(pe, "FileInfo", [[]])[0]:
        for table in getattr(file_info, "StringTable", []):
            for key, value in table.entries.items():
                facts[key.decode("utf-8")] = value.decode("utf-8")
    return facts


def image_size(image):
    """(width, height) an icon image really has: PNG or a DIB of twice the height."""
    if image.startswith(PNG_SIGNATURE):
        return struct.unpack_from(">II", image, 16)
    width, height = struct.unpack_from("<ii", image, 4)
    return width, height // 2


def icon_images(found):
    """[((width, height) the directory says, image bytes or None)] of the first icon group."""
    groups = [value for key, value in sorted(found.items()) if key[0] == RT_GROUP_ICON]
    if not groups:
        return []
    count = struct.unpack_from("<H", groups[0], 4)[0]
    images = []
    for i in range(count):
        width, height, icon_id = struct.unpack_from("<BB10xH", groups[0], 6 + 14 * i)
        images.append(((width or 256, height or 256), found.get((RT_ICON, icon_id))))
    return images


def icon_file_images(path):
    with open(path, "rb") as icon:
        data = icon.read()
    count = struct.unpack_from("<H", data, 4)[0]
    images = []
    for i in range(count):
        size, offset = struct.unpack_from("<II", data, 6 + 16 * i + 8)
        images.append(data[offset:offset + size])
    return images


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


def text_section(pe):
    """(RVA, bytes) of the code section."""
    for section in pe.sections:
        if section.Name.rstrip(b"\0") == b".text":
            return section.VirtualAddress, section.get_data()
    raise ValueError("no .text section")


def relocated_rvas(pe):
    """The RVAs of every address the loader relocates."""
    rvas = set()
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        rvas.update(entry.rva for entry in block.entries if entry.type != 0)
    return rvas


def guard_address(map_path):
    """The address of __stack_chk_guard that the link map gives, or None."""
    with open(map_path, encoding="utf-8", errors="replace") as link_map:
        for line in link_map:
            match = re.match(r"\s+0x([0-9a-f]+)\s+_{2,3}stack_chk_guard\s*$", line)
            if match:
                return int(match.group(1), 16)
    return None


def guard_reads(pe, guard):
    """How many instructions in .text read the stack guard at address |guard|."""
    text_rva, code = text_section(pe)
    if pe.OPTIONAL_HEADER.Magic == 0x10B:
        # PE32: an absolute address, which the loader relocates.
        return sum(1 for rva in relocated_rvas(pe)
                   if text_rva <= rva < text_rva + len(code) - 3 and
                   struct.unpack_from("<I", code, rva - text_rva)[0] == guard)
    # PE32+: mov reg, [rip + disp32], the displacement last in the instruction,
    # of the guard itself or of a pointer to it (.refptr), which the loader relocates.
    base = pe.OPTIONAL_HEADER.ImageBase
    targets = {guard - base} | {rva for rva in relocated_rvas(pe)
                                if pe.get_qword_at_rva(rva) == guard}
    return sum(1 for at in range(3, len(code) - 3)
               if code[at - 2] == 0x8B and code[at - 1] & 0xC7 == 0x05 and code[at - 3] in (0x48, 0x4C) and
               text_rva + at + 4 + struct.unpack_from("<i", code, at)[0] in targets)


def seh_frame_writes(pe):
    """How many instructions in .text write %fs:0, the head of the SEH frame chain."""
    _, code = text_section(pe)
    zero = b"\0\0\0\0"
    count = 0
    for at in (m.start() for m in re.finditer(b"\x64", code)):
        opcode, modrm, rest = code[at + 1:at + 2], code[at + 2:at + 3], code[at + 2:at + 6]
        if opcode == b"\xa3" and rest == zero:  # mov %fs:0, %eax
            count += 1
        elif opcode in (b"\x89", b"\xc7", b"\x8f") and modrm and modrm[0] & 0xC7 == 0x05 and \
                code[at + 3:at + 7] == zero:  # mov %reg / $imm / pop to %fs:0
            count += 1
    return count


def manifest_checks(checks, text, expected_level, expected_version):
    """The manifest, parsed as XML, against what the build asked for."""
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
    checks.same("manifest requestedExecutionLevel", found, [(expected_level, "false")])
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
    """Whether every source of the build was compiled with the hardening flags."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as database:
        commands = json.load(database)
    unhardened = [os.path.basename(c["file"]) for c in commands
                  if not all(flag in c.get("arguments", c.get("command", "").split()) for flag in HARDENING_FLAGS)]
    detail = f"{len(commands) - len(unhardened)} of {len(commands)} sources with {' '.join(HARDENING_FLAGS)}"
    if unhardened:
        detail += "; not: " + " ".join(unhardened)
    return bool(commands) and not unhardened, detail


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
        def no_seh_frames():
            writes = seh_frame_writes(pe)
            return writes == 0, f"{writes} writes to %fs:0 (NO_SEH must be true)"
        checks.run("no SEH frames", no_seh_frames)


def check(exe, build_dir):
    checks = Checks()
    cache = cmake_cache(build_dir)
    arch = cache.get("KIVO_PE_ARCH")
    if arch not in ("i686", "x86_64"):
        sys.exit(f"check-pe.py: {build_dir} is not a Windows build of kivo")
    pe = pefile.PE(exe)
    header_checks(checks, pe, arch)
    code_checks(checks, pe, arch, build_dir)
    found = resources(pe)
    checks.run("manifest present", lambda: (
        (RT_MANIFEST, 1) in found, f"{len(found.get((RT_MANIFEST, 1), b''))} bytes"))
    manifest_checks(checks, found.get((RT_MANIFEST, 1), b"").decode("utf-8", "replace"),
                    cache.get("KIVO_EXECUTION_LEVEL"), cache.get("KIVO_PRODUCT_VERSION", ""))
    version_checks(checks, version_strings(pe), cache)
    images = icon_images(found)
    checks.run("icon sizes", icon_check, images)
    checks.run("icon is KIVO_ICON's", lambda: (
        sorted(image or b"" for _, image in images) == sorted(icon_file_images(cache["KIVO_ICON"])),
        cache.get("KIVO_ICON")))
    return checks.verdict("all checks passed")


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(open(__file__, encoding="utf-8").read().splitlines()[1])
    exe = sys.argv[1]
    build_dir = sys.argv[2] if len(sys.argv) == 3 else os.path.dirname(exe) or "."
    try:
        sys.exit(check(exe, build_dir))
    except (OSError, pefile.PEFormatError) as error:
        sys.exit(f"check-pe.py: {error}")


if __name__ == "__main__":
    main()
