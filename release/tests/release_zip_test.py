"""The release zip that `cmake --build build --target package` made, beside
the build's bin folder: its name, exactly the six files under one top folder,
the documents with CRLF line ends and the same text as docs/, and the
programs byte for byte those of the build.
"""
import os
import unittest
import zipfile

from winetest import BIN

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
VERSION = os.environ["PASAREL_VERSION"]
TOP = "Pasarel-%s/" % VERSION
ZIP = os.path.join(os.path.dirname(os.path.abspath(BIN)), "Pasarel-%s-win32.zip" % VERSION)
PROGRAMS = ["Quendar.exe", "Mandora.exe", "Instalvo.exe", "Bitacor.exe"]
DOCS = ["QUICKSTART.txt", "guide.md"]


class ReleaseZipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(ZIP):
            raise AssertionError(
                "%s is missing: make it with `cmake --build build --target package`" % ZIP
            )
        cls.zip = zipfile.ZipFile(ZIP)

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()

    def test_exactly_six_files_under_one_top_folder(self):
        self.assertIsNone(self.zip.testzip())
        files = sorted(n for n in self.zip.namelist() if not n.endswith("/"))
        folders = sorted(n for n in self.zip.namelist() if n.endswith("/"))
        self.assertEqual(files, sorted(TOP + n for n in PROGRAMS + DOCS))
        self.assertLessEqual(set(folders), {TOP})

    def test_documents_have_crlf_and_the_text_of_docs(self):
        for name in DOCS:
            with self.subTest(name):
                packed = self.zip.read(TOP + name)
                self.assertIn(b"\r\n", packed)
                self.assertEqual(packed.count(b"\n"), packed.count(b"\r\n"), "a lone LF")
                self.assertNotIn(b"\r\r", packed)
                with open(os.path.join(ROOT, "docs", name), "rb") as f:
                    source = f.read()
                self.assertEqual(packed.replace(b"\r\n", b"\n"), source.replace(b"\r\n", b"\n"))

    def test_programs_are_the_build_s_own(self):
        for name in PROGRAMS:
            with self.subTest(name):
                with open(os.path.join(BIN, name), "rb") as f:
                    built = f.read()
                self.assertTrue(
                    self.zip.read(TOP + name) == built,
                    "differs from bin/%s: make the package again after the build" % name,
                )


if __name__ == "__main__":
    unittest.main()
