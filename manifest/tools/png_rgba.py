#!/usr/bin/env python3
"""Build step: decodes the window icon's PNG and writes its raw RGBA pixels as C++.

Reads only what our icon script writes (8-bit RGBA, no interlace, filters 0-4) and
refuses everything else, so the program never decodes an image at run time.

usage: png_rgba.py INPUT.png OUTPUT.cc SYMBOL
"""
import re
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


class PngError(Exception):
    pass


def chunks(data):
    if not data.startswith(SIGNATURE):
        raise PngError("not a PNG file")
    pos = len(SIGNATURE)
    while pos < len(data):
        if pos + 8 > len(data):
            raise PngError("truncated chunk header")
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        tag = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        crc_bytes = data[pos + 8 + length:pos + 12 + length]
        if len(body) != length or len(crc_bytes) != 4:
            raise PngError("truncated chunk " + tag.decode("latin-1"))
        if zlib.crc32(tag + body) & 0xFFFFFFFF != struct.unpack(">I", crc_bytes)[0]:
            raise PngError("bad CRC in chunk " + tag.decode("latin-1"))
        yield tag, body
        pos += 12 + length
        if tag == b"IEND":
            return
    raise PngError("no IEND chunk")


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(data):
    """Returns (width, height, rgba bytes)."""
    header = None
    idat = bytearray()
    for tag, body in chunks(data):
        if tag == b"IHDR":
            if len(body) != 13:
                raise PngError("bad IHDR")
            header = struct.unpack(">IIBBBBB", body)
        elif tag == b"IDAT":
            idat += body
    if header is None:
        raise PngError("no IHDR chunk")
    width, height, depth, colour, compression, filter_method, interlace = header
    if (depth, colour, compression, filter_method, interlace) != (8, 6, 0, 0, 0):
        raise PngError("only non-interlaced 8-bit RGBA is supported")
    if width == 0 or height == 0:
        raise PngError("empty image")
    raw = zlib.decompress(bytes(idat))
    bpp = 4
    stride = width * bpp
    if len(raw) != height * (stride + 1):
        raise PngError("image data has the wrong size")
    out = bytearray()
    prior = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        if kind > 4:
            raise PngError(f"unknown filter {kind} in row {y}")
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + paeth(a, b, c)) & 0xFF
        out += line
        prior = line
    return width, height, bytes(out)


def write_cc(path, symbol, width, height, rgba, source_name):
    rows = []
    for i in range(0, len(rgba), 16):
        rows.append("    " + ", ".join(f"0x{v:02x}" for v in rgba[i:i + 16]) + ",")
    text = (
        f"// Generated from {source_name} by png_rgba.py; do not edit.\n"
        "#include <cstdint>\n\n"
        "#include \"embedded.h\"\n\n"
        "namespace varlo::embedded {\n\n"
        f"const std::uint32_t {symbol}_width = {width};\n"
        f"const std::uint32_t {symbol}_height = {height};\n"
        f"const std::uint8_t {symbol}_rgba[{len(rgba)}] = {{\n" + "\n".join(rows) + "\n};\n\n"
        "}  // namespace varlo::embedded\n")
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def main(argv):
    if len(argv) != 4 or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", argv[3]):
        sys.stderr.write("usage: png_rgba.py INPUT.png OUTPUT.cc SYMBOL\n")
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    try:
        width, height, rgba = decode(data)
    except (PngError, zlib.error) as e:
        sys.stderr.write(f"{argv[1]}: {e}\n")
        return 1
    write_cc(argv[2], argv[3], width, height, rgba, argv[1].rsplit("/", 1)[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
