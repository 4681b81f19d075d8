#!/usr/bin/python3
# Usage: scripts/pe-facts.py FILE.exe [ICON.ico] — prints what the binary checks look at, one NAME=VALUE line each, read with Debian's python3-pefile: format, subsystem, time stamps, header flags, imports, manifest, version strings, the icon's sizes and whether its images are ICON.ico's.
# SPDX-License-Identifier: Apache-2.0
import struct
import sys

import pefile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def resources(pe):
    """{(type, name): bytes} of the first language of each resource."""
    found = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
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


def image_size(image):
    """(width, height) an icon image really has: PNG or a DIB of twice the height."""
    if image.startswith(PNG_SIGNATURE):
        return struct.unpack_from(">II", image, 16)
    width, height = struct.unpack_from("<ii", image, 4)
    return width, height // 2


def icon_images(found):
    """[(directory size, image bytes or None)] of the first icon group."""
    groups = [value for key, value in sorted(found.items()) if key[0] == RT_GROUP_ICON]
    if not groups:
        return []
    group = groups[0]
    count = struct.unpack_from("<H", group, 4)[0]
    images = []
    for i in range(count):
        width, height, icon_id = struct.unpack_from("<BB10xH", group, 6 + 14 * i)
        images.append(((width or 256, height or 256), found.get((RT_ICON, icon_id))))
    return images


def icon_file_images(path):
    with open(path, "rb") as f:
        data = f.read()
    count = struct.unpack_from("<H", data, 4)[0]
    images = []
    for i in range(count):
        size, offset = struct.unpack_from("<II", data, 6 + 16 * i + 8)
        images.append(data[offset:offset + size])
    return images


def describe_icon(images):
    """Each image as WxH, marked when it is missing or not the size its directory says."""
    words = []
    for (width, height), image in images:
        word = f"{width}x{height}"
        if image is None:
            word += ":missing"
        elif image_size(image) != (width, height):
            word += ":is-%dx%d" % image_size(image)
        words.append(word)
    return " ".join(words)


def version_facts(pe):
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


def flag_names(value, table):
    return " ".join(name.replace("IMAGE_DLLCHARACTERISTICS_", "")
                    for name, bit in table if bit & value and name.startswith("IMAGE_DLL"))


def facts(path, icon_path):
    pe = pefile.PE(path)
    magic = {0x10B: "PE32", 0x20B: "PE32+"}.get(pe.OPTIONAL_HEADER.Magic, "unknown")
    machine = pefile.MACHINE_TYPE.get(pe.FILE_HEADER.Machine, "unknown").replace("IMAGE_FILE_MACHINE_", "").lower()
    found = resources(pe)
    manifest = found.get((RT_MANIFEST, 1), b"").decode("utf-8", "replace")
    imports = sorted({entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])})
    icon = icon_images(found)
    yield "format", f"{magic} {machine}"
    yield "subsystem", pe.OPTIONAL_HEADER.Subsystem
    yield "timestamp", pe.FILE_HEADER.TimeDateStamp
    yield "flags", flag_names(pe.OPTIONAL_HEADER.DllCharacteristics, pefile.dll_characteristics)
    yield "imports", " ".join(imports)
    yield "resource-timestamp", max(resource_stamps(pe), default=0)
    yield "manifest", " ".join(manifest.split())
    for key, value in version_facts(pe).items():
        yield "version." + key, value
    yield "icon", describe_icon(icon)
    if icon_path:
        same = sorted(image or b"" for _, image in icon) == sorted(icon_file_images(icon_path))
        yield "icon-file", "same" if same else "differs"


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(open(__file__).read().splitlines()[1])
    try:
        for name, value in facts(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else None):
            print(f"{name}={value}")
    except (OSError, pefile.PEFormatError) as error:
        sys.exit(f"pe-facts.py: {error}")


if __name__ == "__main__":
    main()
