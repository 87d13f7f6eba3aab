#!/usr/bin/env python3
"""The build step that decodes the window icon: every PNG filter type, and refusal of
files it does not understand.

usage: png_rgba_test.py PNG_RGBA_PY MAKE_ICONS DESKTOP_ICONS_DIR
"""
import importlib.machinery
import importlib.util
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib


def load(name, path):
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


DECODER_PATH, MAKE_ICONS_PATH, ICONS_DIR = sys.argv[1:4]
del sys.argv[1:4]
png_rgba = load("png_rgba", DECODER_PATH)
make_icons = load("make_icons", MAKE_ICONS_PATH)


def chunk(tag, data):
    body = tag + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_with_filters(width, height, rgba, kinds, ihdr=None):
    """A PNG whose row y is filtered with kinds[y % len(kinds)], split over two IDATs."""
    stride = width * 4
    prior = bytes(stride)
    raw = bytearray()
    for y in range(height):
        row = rgba[y * stride:(y + 1) * stride]
        kind = kinds[y % len(kinds)]
        raw.append(kind)
        raw += make_icons.filter_row(kind, row, prior) if kind <= 4 else row
        prior = row
    packed = zlib.compress(bytes(raw))
    half = len(packed) // 2
    header = ihdr or struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (png_rgba.SIGNATURE + chunk(b"IHDR", header) + chunk(b"tEXt", b"Comment\0x") +
            chunk(b"IDAT", packed[:half]) + chunk(b"IDAT", packed[half:]) + chunk(b"IEND", b""))


def noise(width, height, seed):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(width * height * 4))


class DecodeTest(unittest.TestCase):
    def test_each_filter_type_round_trips(self):
        width, height = 7, 6
        pixels = noise(width, height, 1)
        for kinds in ([0], [1], [2], [3], [4], [0, 1, 2, 3, 4], [4, 3, 2, 1, 0]):
            with self.subTest(kinds=kinds):
                self.assertEqual(png_rgba.decode(png_with_filters(width, height, pixels, kinds)),
                                 (width, height, pixels))

    def test_refuses_what_it_does_not_read(self):
        pixels = noise(4, 4, 2)
        good = png_with_filters(4, 4, pixels, [0])
        bad_crc = bytearray(good)
        bad_crc[len(png_rgba.SIGNATURE) + 10] ^= 0xFF  # inside IHDR's data
        cases = {
            "not a PNG": b"GIF89a" + good[6:],
            "unknown filter": png_with_filters(4, 4, pixels, [5]),
            "interlaced": png_with_filters(4, 4, pixels, [0], struct.pack(">IIBBBBB", 4, 4, 8, 6, 0, 0, 1)),
            "16-bit": png_with_filters(4, 4, pixels, [0], struct.pack(">IIBBBBB", 4, 4, 16, 6, 0, 0, 0)),
            "RGB without alpha": png_with_filters(4, 4, pixels, [0], struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0)),
            "wrong size": png_with_filters(4, 4, pixels, [0], struct.pack(">IIBBBBB", 4, 5, 8, 6, 0, 0, 0)),
            "bad CRC": bytes(bad_crc),
            "truncated": good[:-20],
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises((png_rgba.PngError, zlib.error)):
                    png_rgba.decode(data)

    def test_our_icons_decode_to_their_stated_sizes(self):
        for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256), ("icon.png", 512)):
            with self.subTest(name):
                with open(os.path.join(ICONS_DIR, name), "rb") as f:
                    width, height, rgba = png_rgba.decode(f.read())
                self.assertEqual((width, height, len(rgba)), (size, size, size * size * 4))

    def test_generated_source_carries_every_pixel(self):
        pixels = noise(3, 2, 3)
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "in.png")
            out = os.path.join(tmp, "out.cc")
            with open(src, "wb") as f:
                f.write(png_with_filters(3, 2, pixels, [4, 1]))
            subprocess.run([sys.executable, DECODER_PATH, src, out, "window_icon"], check=True)
            with open(out) as f:
                text = f.read()
            body = text[text.index("window_icon_rgba[24] = {") :]
            values = [int(v, 16) for v in body[body.index("{") + 1 : body.index("}")].replace(",", " ").split()]
            self.assertEqual(bytes(values), pixels)
            self.assertIn("window_icon_width = 3;", text)
            self.assertIn("window_icon_height = 2;", text)
            failed = subprocess.run([sys.executable, DECODER_PATH, out, out + "2", "window_icon"],
                                    capture_output=True)
            self.assertEqual(failed.returncode, 1)
            self.assertFalse(os.path.exists(out + "2"))


if __name__ == "__main__":
    unittest.main()
