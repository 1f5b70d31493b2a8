"""The Windows installer, checked without installing it: its tables (msiinfo) and files
(msiextract)."""

import os
import subprocess
import tempfile
import unittest

MSI = os.environ.get("AGENT_MSI")
MSI_UPGRADE = os.environ.get("AGENT_MSI_UPGRADE")
VERSION = os.environ.get("AGENT_VERSION")
CONFIG_EXAMPLE = os.environ.get("AGENT_CONFIG_EXAMPLE")

UPGRADE_CODE = "{6B0E5C3A-2F4D-4C8E-9A61-5D7E2B8F1C40}"

# Component attributes and ServiceControl events, from the Windows Installer reference.
COMPONENT_64BIT, NEVER_OVERWRITE, PERMANENT = 256, 128, 16
START_ON_INSTALL, STOP_ON_INSTALL, STOP_ON_UNINSTALL, DELETE_ON_UNINSTALL = 1, 2, 32, 128
SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL = 16, 2, 1


def table(msi, name):
    """The rows of a table as dictionaries by column name (msiinfo export: names, types, key,
    rows; tab-separated, CRLF)."""
    text = subprocess.run(["msiinfo", "export", msi, name], check=True, capture_output=True,
                          text=True).stdout
    lines = [line.rstrip("\r") for line in text.split("\n") if line.strip()]
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def properties(msi):
    return {row["Property"]: row["Value"] for row in table(msi, "Property")}


@unittest.skipUnless(MSI, "the Windows build makes the installer")
class InstallerTables(unittest.TestCase):
    def test_file_name_carries_the_version(self):
        self.assertEqual(os.path.basename(MSI), f"brellan-agent-{VERSION}-windows-amd64.msi")

    def test_product_version_and_fixed_upgrade_code(self):
        props = properties(MSI)
        self.assertEqual(props["ProductVersion"], VERSION)
        self.assertEqual(props["ProductName"], "Brellan Agent")
        self.assertEqual(props["UpgradeCode"], UPGRADE_CODE)
        self.assertEqual(props["ALLUSERS"], "1")
        info = subprocess.run(["msiinfo", "suminfo", MSI], check=True, capture_output=True,
                              text=True).stdout
        self.assertIn("Template: x64;1033", info)

    def test_newer_package_upgrades_this_one(self):
        # Same UpgradeCode, higher version, its own ProductCode; and the Upgrade table finds
        # and removes any older version before installing.
        old, new = properties(MSI), properties(MSI_UPGRADE)
        self.assertEqual(new["UpgradeCode"], old["UpgradeCode"])
        self.assertNotEqual(new["ProductCode"], old["ProductCode"])
        as_tuple = lambda v: tuple(int(p) for p in v.split("."))
        self.assertGreater(as_tuple(new["ProductVersion"]), as_tuple(old["ProductVersion"]))
        older = [r for r in table(MSI, "Upgrade") if r["ActionProperty"] == "WIX_UPGRADE_DETECTED"]
        self.assertEqual(len(older), 1)
        self.assertEqual(older[0]["UpgradeCode"], UPGRADE_CODE)
        self.assertEqual(older[0]["VersionMax"], VERSION)
        sequence = {r["Action"]: int(r["Sequence"]) for r in table(MSI, "InstallExecuteSequence")}
        self.assertIn("FindRelatedProducts", sequence)
        self.assertLess(sequence["InstallValidate"], sequence["RemoveExistingProducts"])
        self.assertLess(sequence["RemoveExistingProducts"], sequence["InstallFiles"])
        for action in ("StopServices", "DeleteServices", "InstallServices", "StartServices",
                       "WriteRegistryValues"):
            self.assertIn(action, sequence)

    def test_folders(self):
        dirs = {r["Directory"]: r for r in table(MSI, "Directory")}
        self.assertEqual(dirs["INSTALLFOLDER"]["Directory_Parent"], "ProgramFiles64Folder")
        self.assertEqual(dirs["INSTALLFOLDER"]["DefaultDir"], "Brellan Agent")
        self.assertEqual(dirs["CONFIGFOLDER"]["Directory_Parent"], "CommonAppDataFolder")
        self.assertEqual(dirs["CONFIGFOLDER"]["DefaultDir"], "brellan-agent")

    def test_files_and_components(self):
        files = {r["File"]: r for r in table(MSI, "File")}
        self.assertEqual(set(files), {"AgentExe", "ConfigJson"})
        self.assertEqual(files["AgentExe"]["FileName"], "brellan-agent.exe")
        self.assertEqual(files["AgentExe"]["Version"], VERSION + ".0")
        self.assertEqual(files["ConfigJson"]["FileName"], "config.json")
        components = {r["Component"]: r for r in table(MSI, "Component")}
        exe, config = components["AgentExe"], components["ConfigJson"]
        self.assertEqual((exe["Directory_"], exe["KeyPath"]), ("INSTALLFOLDER", "AgentExe"))
        self.assertEqual((config["Directory_"], config["KeyPath"]), ("CONFIGFOLDER", "ConfigJson"))
        # wixl drops NeverOverwrite and Permanent; packaging/build-msi puts them back.
        self.assertEqual(int(exe["Attributes"]), COMPONENT_64BIT)
        self.assertEqual(int(config["Attributes"]), COMPONENT_64BIT | NEVER_OVERWRITE | PERMANENT)
        hashed = {r["File_"] for r in table(MSI, "MsiFileHash")}
        self.assertNotIn("AgentExe", hashed)  # a versioned file is compared by version

    def test_service_rows(self):
        services = table(MSI, "ServiceInstall")
        self.assertEqual(len(services), 1)
        s = services[0]
        self.assertEqual((s["Name"], s["DisplayName"]), ("BrellanAgent", "Brellan Agent"))
        self.assertEqual(int(s["ServiceType"]), SERVICE_WIN32_OWN_PROCESS)
        self.assertEqual(int(s["StartType"]), SERVICE_AUTO_START)
        self.assertEqual(int(s["ErrorControl"]), SERVICE_ERROR_NORMAL)
        self.assertEqual(s["StartName"], "NT AUTHORITY\\LocalService")
        self.assertEqual(s["Password"], "")
        self.assertTrue(s["Description"])
        # The image path is the component's key file, which Windows Installer writes quoted;
        # arguments would follow it outside the quotes. The agent takes none.
        self.assertEqual(s["Component_"], "AgentExe")
        self.assertEqual(s["Arguments"], "")
        controls = table(MSI, "ServiceControl")
        self.assertEqual(len(controls), 1)
        c = controls[0]
        self.assertEqual((c["Name"], c["Component_"], c["Wait"]), ("BrellanAgent", "AgentExe", "1"))
        self.assertEqual(int(c["Event"]), START_ON_INSTALL | STOP_ON_INSTALL | STOP_ON_UNINSTALL |
                         DELETE_ON_UNINSTALL)

    def test_event_source_registration(self):
        rows = {r["Name"]: r for r in table(MSI, "Registry")}
        key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Brellan Agent"
        for name in ("EventMessageFile", "TypesSupported"):
            self.assertEqual(rows[name]["Root"], "2")  # HKEY_LOCAL_MACHINE
            self.assertEqual(rows[name]["Key"].rstrip("\\"), key)
            self.assertEqual(rows[name]["Component_"], "AgentExe")
        self.assertEqual(rows["EventMessageFile"]["Value"], "[#AgentExe]")
        self.assertEqual(rows["TypesSupported"]["Value"], "#7")  # error, warning, information


@unittest.skipUnless(MSI, "the Windows build makes the installer")
class InstallerFiles(unittest.TestCase):
    def test_extracted_files(self):
        with tempfile.TemporaryDirectory() as out:
            listed = subprocess.run(["msiextract", "-C", out, MSI], check=True,
                                    capture_output=True, text=True).stdout.splitlines()
            self.assertEqual(len(listed), 2, listed)
            found = {}
            for root, _, files in os.walk(out):
                for f in files:
                    found[os.path.relpath(os.path.join(root, f), out)] = os.path.join(root, f)
            # Folder names as installed under Program Files and ProgramData.
            self.assertEqual(sorted(found), ["Brellan Agent/brellan-agent.exe",
                                             "brellan-agent/config.json"])
            with open(found["brellan-agent/config.json"], "rb") as f, \
                    open(CONFIG_EXAMPLE, "rb") as g:
                self.assertEqual(f.read(), g.read())
            with open(found["Brellan Agent/brellan-agent.exe"], "rb") as f:
                exe = f.read()
            sizes = {r["File"]: int(r["FileSize"]) for r in table(MSI, "File")}
            self.assertEqual(len(exe), sizes["AgentExe"])
            self.assertEqual(exe[:2], b"MZ")
            # The version resource's strings are UTF-16.
            self.assertIn("ProductVersion".encode("utf-16-le"), exe)
            self.assertIn(VERSION.encode("utf-16-le"), exe)


if __name__ == "__main__":
    unittest.main()
