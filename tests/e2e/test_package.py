"""The release archive: unpacked as a user would, it runs with the configuration beside it."""

import json
import os
import re
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

from harness.agent import Agent
from harness.build import IS_WINDOWS, PLATFORM_TAG
from harness.http import free_port, request
from harness.report import check_report

PACKAGE = os.environ["AGENT_PACKAGE"]
FOLDER = os.path.basename(PACKAGE).removesuffix(".zip").removesuffix(".tar.gz")
EXECUTABLE = "brellan-agent.exe" if IS_WINDOWS else "brellan-agent"
# The DLLs a statically linked .exe may import: all of them ship with Windows.
WINDOWS_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "mswsock.dll", "advapi32.dll",
                "user32.dll", "bcrypt.dll", "ntdll.dll"}


def unpack(archive, into):
    if archive.endswith(".zip"):
        with zipfile.ZipFile(archive) as z:
            z.extractall(into)
            names = z.namelist()
    else:
        with tarfile.open(archive) as t:
            t.extractall(into, filter="data")
            names = [m.name for m in t.getmembers() if not m.isdir()]
    return sorted(names)


class Package(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.names = unpack(PACKAGE, self.tmp.name)
        self.folder = os.path.join(self.tmp.name, FOLDER)

    def test_name_and_contents(self):
        self.assertRegex(os.path.basename(PACKAGE),
                         r"^brellan-agent-\d+\.\d+\.\d+-" + re.escape(PLATFORM_TAG.replace("/", "-"))
                         + (r"\.zip$" if IS_WINDOWS else r"\.tar\.gz$"))
        self.assertEqual(self.names, sorted(f"{FOLDER}/{name}" for name in
                                            ("README.txt", "config.json", EXECUTABLE)))
        with open(os.path.join(self.folder, "config.json"), "rb") as f:
            self.assertEqual(json.loads(f.read()), {"port": "9632", "host": "0.0.0.0"})
        with open(os.path.join(self.folder, "README.txt"), "rb") as f:
            readme = f.read()
        version = FOLDER.split("-")[2]
        self.assertEqual(version, os.environ["AGENT_VERSION"])  # the build's, major.minor.build
        self.assertIn(f"Brellan Agent {version}".encode(), readme)
        self.assertNotIn(b"@PROJECT_VERSION@", readme)
        # Windows users open it in Notepad: CRLF throughout; Unix text has no CR.
        if IS_WINDOWS:
            self.assertEqual(readme.count(b"\n"), readme.count(b"\r\n"))
        else:
            self.assertNotIn(b"\r", readme)
        with self.subTest("executable"):
            if IS_WINDOWS:
                self.skipTest("a .zip keeps no execute permission, and Windows asks for none")
            self.assertTrue(os.access(os.path.join(self.folder, EXECUTABLE), os.X_OK))

    @unittest.skipUnless(IS_WINDOWS, "imports of a Windows executable")
    def test_executable_needs_only_windows_dlls(self):
        dump = subprocess.run([os.environ["AGENT_OBJDUMP"], "-p",
                               os.path.join(self.folder, EXECUTABLE)],
                              capture_output=True, text=True, check=True).stdout
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
        self.assertIn("kernel32.dll", dlls)
        self.assertLessEqual(dlls, WINDOWS_DLLS)

    @unittest.skipUnless(IS_WINDOWS, "the MSI is the Windows build's")
    def test_one_program_in_the_zip_and_the_msi(self):
        # The ZIP holds the very file the MSI packs, stripped once: one program, one hash.
        with tempfile.TemporaryDirectory() as files:
            subprocess.run(["msiextract", "-C", files, os.environ["AGENT_MSI"]], check=True,
                           capture_output=True)
            with open(os.path.join(files, "Brellan Agent", EXECUTABLE), "rb") as f, \
                    open(os.path.join(self.folder, EXECUTABLE), "rb") as g:
                self.assertTrue(f.read() == g.read(), "the ZIP's program is not the MSI's")

    def test_runs_from_its_folder_with_the_example_configuration(self):
        # The example as shipped, with only the port changed to a free one so the test never
        # collides with anything on 9632; the working directory is elsewhere and holds no
        # config.json, so the executable's own folder is what supplies it.
        path = os.path.join(self.folder, "config.json")
        with open(path) as f:
            config = json.load(f)
        port = free_port()
        config["port"] = str(port)
        with open(path, "w") as f:
            json.dump(config, f)
        with tempfile.TemporaryDirectory() as elsewhere, \
                Agent(workdir=elsewhere, binary=os.path.join(self.folder, EXECUTABLE)) as agent:
            loaded = agent.wait_for_line(r"^loaded config from ")
            self.assertTrue(re.search(re.escape(FOLDER) + r"[\\/]config\.json$", loaded), loaded)
            agent.wait_for_line(rf"^Brellan Agent running on http://0\.0\.0\.0:{port}/health_check "
                                rf"\({re.escape(PLATFORM_TAG)}\)$")
            agent.wait_until_serving(port)
            for host in ("127.0.0.1", "::1"):
                response = request(port, host=host)
                self.assertEqual(response.status, 200, host)
                check_report(self, response.body)


if __name__ == "__main__":
    unittest.main()
