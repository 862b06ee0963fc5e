#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into the folder beside this script.

Each seed is a small, well-formed example of what its parser reads, so that the fuzzer
starts from the interesting shapes instead of finding them by chance. Run it again after
changing a seed; the files it writes are committed.
"""

import base64
import datetime
import os
import plistlib
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def le32(*values):
    return struct.pack("<" + "i" * len(values), *values)


def header(code):
    return le32(0, code)


def text300(text):
    return text.ljust(300, b"\0")


# Requests, one per layout. The first byte is the decoder target's code pick; 0xFF keeps
# the code that the bytes hold.
requests = {
    "task_port": header(8001) + le32(1),
    "kill": header(8005) + le32(4242),
    "remove": header(8006) + le32(2, 1, 0, 0) + b"/tmp/a\0/tmp/b\0",
    "thin": header(8006) + le32(1, 5, 0, 2) + b"/tmp/fat\0",
    "bad_action": header(8006) + le32(1, 9, 0, 0),
    "dock": header(8007) + b"\x01",
    "replace": header(8013) + le32(2) + text300(b"/tmp/src") + b"/tmp/dst\0",
    "size": header(8020) + b"/usr/share\0",
    "kext_id": header(8022) + b"dummy\0",
    "ports": header(8026),
    "kill_verified": header(8029) + le32(4242) + b"sleep\0",
    "toggle": header(8040) + le32(1) + text300(b"org.example.job") + b"/tmp/job.plist\0",
    "loaded": header(8041) + b"org.example.job\0",
    "no_command": header(8030),
    "short": b"\x08\x00\x00",
}
for name, request in requests.items():
    write("fuzz_decoder", name, b"\xff" + request)


def frame(body):
    return struct.pack("<I", len(body)) + body


# Streams that follow the hello.
write("fuzz_frames", "one_request", frame(b"\x02" + requests["kill"]))
write("fuzz_frames", "channel_then_requests",
      frame(b"\x01") + frame(b"\x02" + requests["size"]) + frame(b"\x02" + requests["ports"]))
write("fuzz_frames", "empty_reply_request", frame(b"\x02" + requests["no_command"]) + frame(b"\x02"))
write("fuzz_frames", "bad_selector", frame(b"\x07xyz") + frame(b"\x02" + requests["kill"]))
write("fuzz_frames", "cut_short", frame(b"\x02" + requests["remove"])[:20])
write("fuzz_frames", "empty_body", frame(b"") + frame(b"\x01"))

CPU_X86, CPU_X86_64, CPU_ARM64, CPU_PPC = 7, 0x01000007, 0x0100000C, 18


def universal(slices, tail=b""):
    """A universal file: (cputype, offset, size) per slice, slice bytes filled with a
    pattern of the slice's index, zero padding between."""
    head = struct.pack(">II", 0xCAFEBABE, len(slices))
    for cpu, offset, size in slices:
        head += struct.pack(">iIIII", cpu, 3, offset, size, 9)
    data = bytearray(head.ljust(slices[0][1], b"\0"))
    for i, (cpu, offset, size) in enumerate(slices):
        data += b"\0" * (offset - len(data))
        data += bytes((i * 16 + k) & 0xFF for k in range(size))
    return bytes(data) + tail


write("fuzz_fat_strip", "x86_64_arm64", universal([(CPU_X86_64, 512, 300), (CPU_ARM64, 1024, 200)]))
write("fuzz_fat_strip", "arm64_x86_64", universal([(CPU_ARM64, 512, 300), (CPU_X86_64, 1024, 200)]))
write("fuzz_fat_strip", "four_slices",
      universal([(CPU_PPC, 512, 100), (CPU_ARM64, 1024, 100), (CPU_X86, 1536, 100), (CPU_X86_64, 2048, 100)]))
write("fuzz_fat_strip", "intel_only", universal([(CPU_X86, 512, 100), (CPU_X86_64, 1024, 100)]))
write("fuzz_fat_strip", "tail_behind", universal([(CPU_X86_64, 512, 100), (CPU_ARM64, 1024, 100)], b"extra"))
write("fuzz_fat_strip", "thin_macho", struct.pack("<I", 0xFEEDFACF) + b"\0" * 60)

xml_plist = b"""<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
\t<key>CFBundleIdentifier</key>
\t<string>org.quillmoor.Quillmoor</string>
\t<key>CFBundleVersion</key>
\t<string>1.4.2</string>
\t<key>LSUIElement</key>
\t<false/>
\t<key>NSHighResolutionCapable</key>
\t<true/>
\t<key>Numbers</key>
\t<array><integer>7</integer><real>1.5</real><data>AAEC</data></array>
</dict>
</plist>
"""
# A binary property list: a dictionary of one key, "Name", to the string "Q".
binary_plist = (b"bplist00" + b"\xd1\x01\x02" + b"\x54Name" + b"\x51Q"
                + b"\x08\x0b\x10"
                + b"\x00" * 6 + b"\x01\x01" + struct.pack(">QQQ", 3, 0, 0x12))
write("fuzz_info_plist", "xml_hide", b"\x01" + xml_plist)
write("fuzz_info_plist", "xml_show", b"\x00" + xml_plist)
write("fuzz_info_plist", "binary", b"\x01" + binary_plist)
# A binary property list whose date lies in year 33689: the XML form cannot carry it, so
# the file must be left as it is. plistlib writes the date as the marker 0x33 and a
# big-endian double of seconds from 2001; the double is put in afterwards.
far_date = plistlib.dumps({"CFBundleName": "Quillmoor", "Expires": datetime.datetime(2024, 1, 1)},
                          fmt=plistlib.FMT_BINARY)
at = far_date.index(b"\x33")
far_date = far_date[:at + 1] + struct.pack(">d", 1e12) + far_date[at + 9:]
write("fuzz_info_plist", "binary_far_date", b"\x01" + far_date)
# Every value type of the format, in both encodings, so that mutations start from each.
every_type = {
    "CFBundleName": "Quillmoor \u00e9\u4e2d",
    "Count": 42,
    "Negative": -7,
    "Large": 2**63 + 5,
    "Ratio": 0.1,
    "Flag": True,
    "LSUIElement": False,
    "Built": datetime.datetime(2024, 2, 29, 12, 30, 15),
    "Blob": b"\x00\x01\xfe\xff",
    "List": ["a", 1, [], {}],
    "Nested": {"Inner": {"Deep": "x"}},
    "Empty": "",
}
write("fuzz_info_plist", "binary_every_type", b"\x01" + plistlib.dumps(every_type, fmt=plistlib.FMT_BINARY))
write("fuzz_info_plist", "xml_every_type", b"\x00" + plistlib.dumps(every_type, fmt=plistlib.FMT_XML))
# Found by the fuzzer: a key in UTF-16 that holds U+0000, beside a far date. The XML
# written for it carries the NUL; the file must be left as it is.
write("fuzz_info_plist", "utf16_key_with_nul", base64.b64decode(
    "AWJwbGlzdDAw0gECAwRcQ0ZCdW5kbG9vcjNCbRqUogAAAAhZUXVpbGxtb29yM0JtGpSiAAAACA0aIiwAAAAAAAABAQ"
    "AAAAAAAAAFAAAAAAAAAAAAAAAAAAAANQ=="))
write("fuzz_info_plist", "array_top", b"\x01<plist version=\"1.0\"><array><string>a</string></array></plist>")


def utf16(text):
    return text.encode("utf-16-le")


write("fuzz_quoted_string", "unicode_escape", b"\x00" + utf16("caf\\u00e9"))
write("fuzz_quoted_string", "surrogate_pair", b"\x01" + utf16("\\ud83d\\ude00 and \"quotes\""))
write("fuzz_quoted_string", "line_escapes", b"\x02" + utf16("a\\\\r\\\\nb\\n\\t\\101"))
write("fuzz_quoted_string", "quoted", b"\x00" + utf16("\"\\U0041\\\"\\\\\\012\""))

lsof = (b"COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
        b"sshd        101 root    3u  IPv4  12345      0t0  TCP *:22 (LISTEN)\n"
        b"sshd        101 root    4u  IPv6  12347      0t0  TCP *:22 (LISTEN)\n"
        b"nginx      2210 www     6u  IPv6  23456      0t0  TCP [::1]:8080 (LISTEN)\n"
        b"cupsd       777 root    7u  IPv4  34567      0t0  TCP 127.0.0.1:631 (LISTEN)\n")
write("fuzz_port_survey", "listeners", lsof)
write("fuzz_port_survey", "two_spaces", b"app  12  x:80 (LISTEN)\n")
write("fuzz_port_survey", "no_colon", b"daemon\\x20one     55   LISTEN\n")
# Found by fuzzing: the state text is removed from the port in one pass.
write("fuzz_port_survey", "nested_state", b"sshd   7   ?      0t0  TCP *:22 (LISTEN (LISTEN))6\0\n2 (LISTE\n")
