# SPDX-License-Identifier: Apache-2.0
"""What a built kivo.exe holds, read with pefile, and the build's CMake cache."""
import re
import struct
import xml.etree.ElementTree as ElementTree

import pefile

RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"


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


def execution_levels(pe):
    """The levels that |pe|'s manifest asks for, in order."""
    manifest = ElementTree.fromstring(resources(pe)[(RT_MANIFEST, 1)])
    return [level.get("level") for level in manifest.iter(ASM_V3 + "requestedExecutionLevel")]
