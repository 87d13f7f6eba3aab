#!/usr/bin/env python3
"""The installed shell: `cmake --install` into a staging folder, and the Debian package.

usage: test_install.py BUILD_DIR SOURCE_DIR DOMAIN [unittest arguments]

InstalledTree installs the build with DESTDIR and --prefix /usr, validates the desktop
entry, the AppStream metainfo and the icons, and runs the installed program with the source
and build trees hidden. DebianPackage makes the package with CPack (or, when VARLO_TEST_DEB
names one, checks that file) and reads its control fields and contents.
"""
import configparser
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BUILD_DIR, SOURCE_DIR, DOMAIN = (Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve(), sys.argv[3])
del sys.argv[1:4]
HERE = Path(__file__).resolve().parent
SUPPORT = SOURCE_DIR / "tests" / "support"

APP_ID = "io.varlo.desktop.dutyforms"
PROGRAM = "varlo-dutyforms"
ICON_SIZES = (32, 128, 256, 512)
# Every file of the installed tree, relative to the prefix.
INSTALLED = sorted(
    [f"bin/{PROGRAM}", f"share/applications/{APP_ID}.desktop", f"share/metainfo/{APP_ID}.metainfo.xml"] +
    [f"share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in ICON_SIZES])


def png_size(path):
    data = path.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", data[16:24])


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs)


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink())


class InstalledTree(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="varlo-install-test-"))
        cls.dest = cls.tmp / "dest"
        done = run(["cmake", "--install", str(BUILD_DIR), "--prefix", "/usr"], env=dict(os.environ, DESTDIR=cls.dest))
        if done.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)
        cls.usr = cls.dest / "usr"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_tree_holds_the_program_entry_metainfo_and_icons(self):
        self.assertEqual(files_under(self.usr), INSTALLED)
        self.assertTrue(os.access(self.usr / "bin" / PROGRAM, os.X_OK))
        for n in ICON_SIZES:
            with self.subTest(size=n):
                self.assertEqual(png_size(self.usr / f"share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png"), (n, n))

    def test_desktop_entry_and_metainfo_validate_and_name_each_other(self):
        entry_path = self.usr / f"share/applications/{APP_ID}.desktop"
        metainfo_path = self.usr / f"share/metainfo/{APP_ID}.metainfo.xml"
        done = run(["desktop-file-validate", str(entry_path)])
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        done = run(["appstreamcli", "validate", "--no-net", "--no-color", str(metainfo_path)])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(entry_path, encoding="utf-8")
        entry = parser["Desktop Entry"]
        self.assertEqual((entry["Name"], entry["Name[fa]"]), ("Duty Forms", "دوتیا"))
        self.assertEqual((entry["Exec"], entry["Icon"], entry["StartupWMClass"]), (PROGRAM, APP_ID, APP_ID))

        import xml.etree.ElementTree as ET
        component = ET.parse(metainfo_path).getroot()
        self.assertEqual(component.findtext("id"), APP_ID)
        self.assertEqual(component.find("launchable").text, f"{APP_ID}.desktop")
        self.assertEqual([r.get("version") for r in component.iter("release")], ["1.1.0"])

    def test_installed_program_runs_without_the_source_and_build_trees(self):
        # The checker and the keyring wrapper are copied out, since both trees are hidden.
        tools = self.tmp / "tools"
        tools.mkdir()
        for src in (HERE / "installed_checks.py", SUPPORT / "with-keyring"):
            shutil.copy2(src, tools / src.name)
        hidden = [SOURCE_DIR] + ([] if BUILD_DIR.is_relative_to(SOURCE_DIR) else [BUILD_DIR])
        argv = [str(SUPPORT / "isolated")]
        for folder in hidden:
            argv += ["--hide", str(folder)]
        argv += ["--", str(tools / "with-keyring"), sys.executable, str(tools / "installed_checks.py"), str(self.dest),
                 DOMAIN]
        done = run(argv, cwd=self.tmp)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        result = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertEqual(result["signed_out"], [0, "shared sign-in: signed out\n", ""])
        self.assertEqual(result["signed_in"], [0, "shared sign-in: signed in\n", ""])
        # The desktop ties windows to the entry by their X11 instance name (Wayland: app id).
        self.assertEqual(result["window"], {"title": "Duty Forms", "instance": APP_ID,
                                            "class": APP_ID[0].upper() + APP_ID[1:]})


class DebianPackage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="varlo-package-test-"))
        given = os.environ.get("VARLO_TEST_DEB")
        if given:
            cls.deb = Path(given)
        else:
            done = run(["cpack", "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(cls.tmp / "out")],
                       cwd=BUILD_DIR)
            if done.returncode != 0:
                raise AssertionError("cpack failed:\n" + done.stdout + done.stderr)
            debs = list((cls.tmp / "out").glob("*.deb"))
            if len(debs) != 1:
                raise AssertionError(f"cpack made {debs}, not one .deb")
            cls.deb = debs[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        done = run(["dpkg-deb", "--field", str(self.deb), name])
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def test_control_fields(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual((self.field("Package"), self.field("Version"), self.field("Architecture")),
                         (PROGRAM, "1.1.0", arch))
        self.assertEqual(self.deb.name, f"{PROGRAM}_1.1.0_{arch}.deb")
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        for library in ("libwebkit2gtk-4.1-0", "libsecret-1-0", "libgtk-3-0", "libcurl4"):
            self.assertIn(library, depends)

    def test_contents_are_the_installed_tree(self):
        done = run(["dpkg-deb", "--contents", str(self.deb)])
        self.assertEqual(done.returncode, 0, done.stderr)
        files = sorted(line.split()[-1].removeprefix("./usr/") for line in done.stdout.splitlines()
                       if not line.startswith("d"))
        self.assertEqual(files, INSTALLED)


if __name__ == "__main__":
    unittest.main()
