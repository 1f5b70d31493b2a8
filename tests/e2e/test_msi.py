"""The Windows installer, checked without installing it: its tables (msiinfo), files
(msiextract) and custom actions' DLL; and the packaging scripts: the version check of
build-msi, the signed release (a throwaway certificate made here) and SHA256SUMS."""

import hashlib
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile

MSI = os.environ.get("AGENT_MSI")
MSI_UPGRADE = os.environ.get("AGENT_MSI_UPGRADE")
MSI_REBUILD = os.environ.get("AGENT_MSI_REBUILD")
VERSION = os.environ.get("AGENT_VERSION")
NEXT_VERSION = os.environ.get("AGENT_NEXT_VERSION")
CONFIG_EXAMPLE = os.environ.get("AGENT_CONFIG_EXAMPLE")
ACTIONS_DLL = os.environ.get("AGENT_ACTIONS_DLL")
ACTIONS_DLL_NEXT = os.environ.get("AGENT_ACTIONS_DLL_NEXT")
BINARY = os.environ.get("AGENT_BINARY")
BINARY_NEXT = os.environ.get("AGENT_BINARY_NEXT")
OBJDUMP = os.environ.get("AGENT_OBJDUMP")
CPACK_CONFIG = os.environ.get("AGENT_CPACK_CONFIG")
PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging")

UPGRADE_CODE = "{6B0E5C3A-2F4D-4C8E-9A61-5D7E2B8F1C40}"

# Component attributes, ServiceControl events, Upgrade attributes and custom action types, from
# the Windows Installer reference.
COMPONENT_64BIT, NEVER_OVERWRITE, PERMANENT = 256, 128, 16
START_ON_INSTALL, STOP_ON_INSTALL, STOP_ON_UNINSTALL, DELETE_ON_UNINSTALL = 1, 2, 32, 128
SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL = 16, 2, 1
MIGRATE_FEATURES, VERSION_MAX_INCLUSIVE = 1, 512
DLL_IN_BINARY, RETURN_IGNORED, ROLLBACK, DEFERRED, NO_IMPERSONATE, SET_PROPERTY = (
    1, 64, 256, 1024, 2048, 51)
INSTALLING = 'NOT REMOVE~="ALL"'
UPGRADING = "WIX_UPGRADE_DETECTED AND NOT Installed"
UNINSTALLING = 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE'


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


def service_sid(name):
    """A service's own SID: S-1-5-80 and the SHA-1 of its upper-case name in UTF-16LE, as five
    32-bit little-endian numbers."""
    digest = hashlib.sha1(name.upper().encode("utf-16-le")).digest()
    return "S-1-5-80-" + "-".join(str(n) for n in struct.unpack("<5I", digest))


def run(*args, env=None):
    return subprocess.run(list(args), capture_output=True, text=True, env=env)


def extract_binary(msi, path):
    """Writes the custom actions' DLL, the Binary table's AgentActions stream, to path."""
    with open(path, "wb") as f:
        f.write(subprocess.run(["msiinfo", "extract", msi, "Binary.AgentActions"], check=True,
                               capture_output=True).stdout)


def resource_versions(path):
    """The FILEVERSION and PRODUCTVERSION of a PE file's version resource, read from its
    VS_FIXEDFILEINFO (the signature after the VS_VERSION_INFO key) as a.b.c.d."""
    with open(path, "rb") as f:
        data = f.read()
    key = data.find("VS_VERSION_INFO".encode("utf-16-le"))
    at = data.find(struct.pack("<I", 0xFEEF04BD), key)
    if key < 0 or at < 0:
        return None
    _, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", data, at)
    dotted = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    return dotted(file_ms, file_ls), dotted(product_ms, product_ls)


@unittest.skipUnless(MSI, "the Windows build makes the installer")
class InstallerTables(unittest.TestCase):
    def test_file_name_carries_the_version(self):
        self.assertEqual(os.path.basename(MSI), f"brellan-agent-{VERSION}-windows-amd64.msi")

    def test_one_version_throughout(self):
        # The build's version, major.minor.build, in the package, its File table and the
        # version resources of the program and the custom actions' DLL it packs: inventory and
        # detection rules read one or another of them.
        self.assertRegex(VERSION, r"^\d+\.\d+\.\d+$")
        self.assertEqual(properties(MSI)["ProductVersion"], VERSION)
        files = {r["File"]: r for r in table(MSI, "File")}
        self.assertEqual(files["AgentExe"]["Version"], VERSION + ".0")
        with tempfile.TemporaryDirectory() as out:
            subprocess.run(["msiextract", "-C", out, MSI], check=True, capture_output=True)
            dll = os.path.join(out, "actions.dll")
            extract_binary(MSI, dll)
            for path in (os.path.join(out, "Brellan Agent", "brellan-agent.exe"), dll):
                self.assertEqual(resource_versions(path), (VERSION + ".0", VERSION + ".0"), path)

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
        # The maximum is included: a rebuild of the same version (a new ProductCode) finds the
        # installed one and replaces it instead of being installed beside it.
        self.assertEqual(int(older[0]["Attributes"]), MIGRATE_FEATURES | VERSION_MAX_INCLUSIVE)
        self.assertEqual(older[0]["VersionMin"], "")
        rebuilt = properties(MSI_REBUILD)
        self.assertEqual(rebuilt["ProductVersion"], old["ProductVersion"])
        self.assertEqual(rebuilt["UpgradeCode"], old["UpgradeCode"])
        self.assertNotEqual(rebuilt["ProductCode"], old["ProductCode"])
        # A newer version is a downgrade for this package: detected only, never removed.
        newer = [r for r in table(MSI, "Upgrade") if r["ActionProperty"] == "WIX_DOWNGRADE_DETECTED"]
        self.assertEqual((newer[0]["VersionMin"], int(newer[0]["Attributes"])), (VERSION, 2))
        sequence = {r["Action"]: int(r["Sequence"]) for r in table(MSI, "InstallExecuteSequence")}
        self.assertIn("FindRelatedProducts", sequence)
        # The older version is removed inside this installation's transaction, so that a
        # failure rolls back to it, and before the files change.
        self.assertLess(sequence["InstallInitialize"], sequence["RemoveExistingProducts"])
        self.assertLess(sequence["RemoveExistingProducts"], sequence["ProcessComponents"])
        for action in ("StopServices", "InstallFiles", "WriteRegistryValues"):
            self.assertIn(action, sequence)

    def test_folders(self):
        dirs = {r["Directory"]: r for r in table(MSI, "Directory")}
        self.assertEqual(dirs["INSTALLFOLDER"]["Directory_Parent"], "ProgramFiles64Folder")
        self.assertEqual(dirs["INSTALLFOLDER"]["DefaultDir"], "Brellan Agent")
        # The configuration folder is private (lower-case letters in its id): the agent looks
        # for its file in ProgramData only, so it cannot be moved from the command line.
        self.assertEqual(dirs["ConfigFolder"]["Directory_Parent"], "CommonAppDataFolder")
        self.assertEqual(dirs["ConfigFolder"]["DefaultDir"], "brellan-agent")
        public = {d for d in dirs if d == d.upper()}
        self.assertEqual(public, {"TARGETDIR", "INSTALLFOLDER"})

    def test_settings_only_from_an_administrator(self):
        # A standard user may pass secure custom properties to a per-machine product's repair,
        # and the actions they reach run as LocalSystem: the settings are not among them.
        secure = properties(MSI)["SecureCustomProperties"].split(";")
        self.assertEqual(set(secure), {"WIX_DOWNGRADE_DETECTED", "WIX_UPGRADE_DETECTED"})
        # None of them has a value unless given on the command line.
        for name in ("PORT", "HOST", "METRICS", "FIREWALL", "REMOTE_ADDR"):
            self.assertNotIn(name, properties(MSI))

    def test_what_detection_rules_and_apps_and_features_read(self):
        # Beside the folder: the version and the product code of whichever build is installed.
        registry = {r["Name"]: r for r in table(MSI, "Registry")
                    if r["Key"].rstrip("\\") == r"SOFTWARE\Brellan\Brellan Agent"}
        self.assertEqual({name: (r["Root"], r["Value"], r["Component_"])
                          for name, r in registry.items()},
                         {"InstallFolder": ("2", "[INSTALLFOLDER]", "AgentExe"),
                          "Version": ("2", "[ProductVersion]", "AgentExe"),
                          "ProductCode": ("2", "[ProductCode]", "AgentExe")})
        props = properties(MSI)
        self.assertEqual(props["ARPCONTACT"], "Brellan")
        self.assertTrue(props["ARPCOMMENTS"])
        action = {r["Action"]: r for r in table(MSI, "CustomAction")}["SetArpInstallLocation"]
        self.assertEqual((int(action["Type"]), action["Source"], action["Target"]),
                         (SET_PROPERTY, "ARPINSTALLLOCATION", "[INSTALLFOLDER]"))
        at = {r["Action"]: int(r["Sequence"]) for r in table(MSI, "InstallExecuteSequence")}
        self.assertLess(at["CostFinalize"], at["SetArpInstallLocation"])
        self.assertLess(at["SetArpInstallLocation"], at["InstallValidate"])
        # A downgrade is refused by CheckSettings, which names both versions, not by a launch
        # condition that would refuse first and name neither.
        conditions = {r["Condition"] for r in table(MSI, "LaunchCondition")}
        self.assertEqual(conditions, {"Installed OR VersionNT64 >= 602"})

    def test_install_folder_is_remembered(self):
        # Written beside the program at install, read back by AppSearch, and used before
        # costing unless the command line names a folder.
        registry = [r for r in table(MSI, "Registry") if r["Name"] == "InstallFolder"]
        self.assertEqual([(r["Root"], r["Key"].rstrip("\\"), r["Value"], r["Component_"])
                          for r in registry],
                         [("2", r"SOFTWARE\Brellan\Brellan Agent", "[INSTALLFOLDER]", "AgentExe")])
        self.assertEqual({(r["Property"], r["Signature_"]) for r in table(MSI, "AppSearch")},
                         {("REMEMBERED_INSTALLFOLDER", "RememberedInstallFolder")})
        locator = table(MSI, "RegLocator")[0]
        self.assertEqual((locator["Root"], locator["Key"], locator["Name"]),
                         ("2", r"SOFTWARE\Brellan\Brellan Agent", "InstallFolder"))
        action = {r["Action"]: r for r in table(MSI, "CustomAction")}["SetInstallFolder"]
        self.assertEqual((int(action["Type"]), action["Source"], action["Target"]),
                         (SET_PROPERTY, "INSTALLFOLDER", "[REMEMBERED_INSTALLFOLDER]"))
        for sequence_table in ("InstallExecuteSequence", "InstallUISequence"):
            rows = {r["Action"]: r for r in table(MSI, sequence_table)}
            self.assertEqual(rows["SetInstallFolder"]["Condition"],
                             "REMEMBERED_INSTALLFOLDER AND NOT INSTALLFOLDER")
            self.assertLess(int(rows["AppSearch"]["Sequence"]),
                            int(rows["SetInstallFolder"]["Sequence"]))
            self.assertLess(int(rows["SetInstallFolder"]["Sequence"]),
                            int(rows["CostFinalize"]["Sequence"]))

    def test_windows_floor_and_installation_log(self):
        conditions = {r["Condition"]: r["Description"] for r in table(MSI, "LaunchCondition")}
        self.assertEqual(conditions["Installed OR VersionNT64 >= 602"],
                         "Brellan Agent needs 64-bit Windows 8, Windows Server 2012 or later.")
        self.assertEqual(properties(MSI)["MsiLogging"], "voicewarmupx")

    def test_files_and_components(self):
        files = {r["File"]: r for r in table(MSI, "File")}
        self.assertEqual(set(files), {"AgentExe", "ConfigJson"})
        self.assertEqual(files["AgentExe"]["FileName"], "brellan-agent.exe")
        self.assertEqual(files["AgentExe"]["Version"], VERSION + ".0")
        self.assertEqual(files["ConfigJson"]["FileName"], "config.json")
        components = {r["Component"]: r for r in table(MSI, "Component")}
        exe, config = components["AgentExe"], components["ConfigJson"]
        self.assertEqual((exe["Directory_"], exe["KeyPath"]), ("INSTALLFOLDER", "AgentExe"))
        self.assertEqual((config["Directory_"], config["KeyPath"]), ("ConfigFolder", "ConfigJson"))
        # wixl drops NeverOverwrite and Permanent; packaging/build-msi puts them back.
        self.assertEqual(int(exe["Attributes"]), COMPONENT_64BIT)
        self.assertEqual(int(config["Attributes"]), COMPONENT_64BIT | NEVER_OVERWRITE | PERMANENT)
        hashed = {r["File_"] for r in table(MSI, "MsiFileHash")}
        self.assertNotIn("AgentExe", hashed)  # a versioned file is compared by version

    def test_service_rows(self):
        # The service is registered by InstallService, not by the ServiceInstall table, whose
        # service every upgrade would delete and create anew (and a tool holding it open would
        # leave the host without it).
        self.assertEqual(table(MSI, "ServiceInstall"), [])
        controls = table(MSI, "ServiceControl")
        self.assertEqual(len(controls), 1)
        c = controls[0]
        self.assertEqual((c["Name"], c["Component_"], c["Wait"]), ("BrellanAgent", "AgentExe", "1"))
        # Stopped by the installer before the files change, never started or deleted by it:
        # StartServices rolls the installation back when the service cannot start (StartAgent
        # starts it), and RemoveService deletes it on uninstall only.
        self.assertEqual(int(c["Event"]), STOP_ON_INSTALL | STOP_ON_UNINSTALL)
        self.assertFalse(int(c["Event"]) & (START_ON_INSTALL | DELETE_ON_UNINSTALL))
        data = {r["Action"]: r for r in table(MSI, "CustomAction")}["RestoreServiceData"]
        self.assertEqual((int(data["Type"]), data["Source"], data["Target"]),
                         (SET_PROPERTY, "RestoreService", "program=[INSTALLFOLDER]brellan-agent.exe"))

    def test_event_source_registration(self):
        rows = {r["Name"]: r for r in table(MSI, "Registry")}
        key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Brellan Agent"
        for name in ("EventMessageFile", "TypesSupported"):
            self.assertEqual(rows[name]["Root"], "2")  # HKEY_LOCAL_MACHINE
            self.assertEqual(rows[name]["Key"].rstrip("\\"), key)
            self.assertEqual(rows[name]["Component_"], "AgentExe")
        self.assertEqual(rows["EventMessageFile"]["Value"], "[#AgentExe]")
        self.assertEqual(rows["TypesSupported"]["Value"], "#7")  # error, warning, information


    def test_custom_actions_and_their_place(self):
        actions = {r["Action"]: r for r in table(MSI, "CustomAction")}
        dll = lambda *flags: DLL_IN_BINARY + sum(flags)
        expected = {
            # action: (type, DLL function)
            "CheckSettings": (dll(), "CheckSettings"),
            "RestoreConfig": (dll(RETURN_IGNORED, ROLLBACK, DEFERRED, NO_IMPERSONATE), "RestoreConfig"),
            "WriteConfig": (dll(DEFERRED, NO_IMPERSONATE), "WriteConfig"),
            "UndoFirewallRule": (dll(RETURN_IGNORED, ROLLBACK, DEFERRED, NO_IMPERSONATE),
                                 "RemoveFirewallRule"),
            "AddFirewallRule": (dll(DEFERRED, NO_IMPERSONATE), "AddFirewallRule"),
            "UndoMoveFirewallRule": (dll(RETURN_IGNORED, ROLLBACK, DEFERRED, NO_IMPERSONATE),
                                     "MoveFirewallRule"),
            "MoveFirewallRule": (dll(RETURN_IGNORED, DEFERRED, NO_IMPERSONATE), "MoveFirewallRule"),
            "UndoInstallService": (dll(RETURN_IGNORED, ROLLBACK, DEFERRED, NO_IMPERSONATE),
                                   "UndoInstallService"),
            "InstallService": (dll(DEFERRED, NO_IMPERSONATE), "InstallService"),
            "RestoreService": (dll(RETURN_IGNORED, ROLLBACK, DEFERRED, NO_IMPERSONATE),
                               "RestoreService"),
            "RemoveService": (dll(RETURN_IGNORED, DEFERRED, NO_IMPERSONATE), "RemoveService"),
            "UndoMarkUpgrade": (dll(RETURN_IGNORED, ROLLBACK, DEFERRED, NO_IMPERSONATE),
                                "UnmarkUpgrade"),
            "MarkUpgrade": (dll(RETURN_IGNORED, DEFERRED, NO_IMPERSONATE), "MarkUpgrade"),
            "UnmarkUpgrade": (dll(RETURN_IGNORED, DEFERRED, NO_IMPERSONATE), "UnmarkUpgrade"),
            "ConfigureService": (dll(RETURN_IGNORED, DEFERRED, NO_IMPERSONATE), "ConfigureService"),
            "SecureConfig": (dll(RETURN_IGNORED, DEFERRED, NO_IMPERSONATE), "SecureConfig"),
            "StopAgent": (dll(RETURN_IGNORED, ROLLBACK, DEFERRED, NO_IMPERSONATE), "StopAgent"),
            "StartAgent": (dll(RETURN_IGNORED, DEFERRED, NO_IMPERSONATE), "StartAgent"),
            "RemoveFirewallRule": (dll(RETURN_IGNORED, DEFERRED, NO_IMPERSONATE),
                                   "RemoveFirewallRule"),
        }
        self.assertEqual(set(actions), set(expected) | {
            "RemoveFirewallRuleData", "RestoreServiceData", "SetInstallFolder",
            "SetArpInstallLocation"})
        for name, (kind, function) in expected.items():
            self.assertEqual((int(actions[name]["Type"]), actions[name]["Source"],
                              actions[name]["Target"]), (kind, "AgentActions", function), name)
        data = actions["RemoveFirewallRuleData"]
        self.assertEqual((int(data["Type"]), data["Source"], data["Target"]),
                         (SET_PROPERTY, "RemoveFirewallRule",
                          "program=[INSTALLFOLDER]brellan-agent.exe"))

        rows = {r["Action"]: r for r in table(MSI, "InstallExecuteSequence")}
        at = {name: int(r["Sequence"]) for name, r in rows.items()}
        conditions = {name: r["Condition"] for name, r in rows.items()}
        # Settings are checked before anything changes.
        self.assertLess(at["CostFinalize"], at["CheckSettings"])
        self.assertLess(at["CheckSettings"], at["InstallValidate"])
        self.assertLess(at["InstallValidate"], at["InstallInitialize"])
        # The steps that can fail (config.json, the firewall rule), each right after its
        # rollback, are carried out by InstallExecute before the older version is removed and
        # before any file or service changes: a failure leaves the running agent as it was.
        self.assertLess(at["InstallInitialize"], at["RestoreConfig"])
        self.assertEqual(at["RestoreConfig"], at["WriteConfig"] - 1)
        self.assertEqual(at["UndoFirewallRule"], at["AddFirewallRule"] - 1)
        # A rule that follows a moved program or a new port is moved first, so that a failing
        # step after it rolls the move back, and before FIREWALL=1 makes it afresh.
        self.assertEqual(at["UndoMoveFirewallRule"], at["MoveFirewallRule"] - 1)
        self.assertLess(at["MoveFirewallRule"], at["RestoreConfig"])
        self.assertLess(at["MoveFirewallRule"], at["UndoFirewallRule"])
        self.assertLess(max(at["WriteConfig"], at["AddFirewallRule"]), at["InstallExecute"])
        self.assertLess(at["InstallExecute"], at["RemoveExistingProducts"])
        # An upgrade marks itself for the removal of the older version (which then keeps the
        # service and the rule), carried out before that removal, and clears the mark after it.
        self.assertEqual(at["UndoMarkUpgrade"], at["MarkUpgrade"] - 1)
        self.assertLess(at["MarkUpgrade"], at["InstallExecute"])
        self.assertLess(at["RemoveExistingProducts"], at["UnmarkUpgrade"])
        self.assertLess(at["RemoveExistingProducts"], min(at["StopServices"], at["InstallFiles"]))
        # config.json, the example or one there before, gets the folder's permissions once the
        # files are in place.
        self.assertLess(at["InstallFiles"], at["SecureConfig"])
        self.assertLess(at["SecureConfig"], at["StartAgent"])
        # The service registered (or changed in place) once the files are in, after its
        # rollback; recovery once it is registered; the start last, after the configuration.
        self.assertLess(at["InstallFiles"], at["UndoInstallService"])
        self.assertEqual(at["UndoInstallService"], at["InstallService"] - 1)
        self.assertLess(at["InstallService"], at["ConfigureService"])
        self.assertLess(at["ConfigureService"], at["StopAgent"])
        self.assertEqual(at["StopAgent"], at["StartAgent"] - 1)
        self.assertLess(max(at["WriteConfig"], at["AddFirewallRule"], at["StartServices"]),
                        at["StartAgent"])
        self.assertLess(at["StartAgent"], at["InstallFinalize"])
        # On uninstall, the rule and the service go once the service has stopped.
        self.assertLess(at["StopServices"], at["RemoveFirewallRule"])
        self.assertLess(at["StopServices"], at["RestoreService"])
        self.assertEqual(at["RestoreService"], at["RemoveService"] - 1)
        self.assertLess(at["RemoveService"], at["RemoveFiles"])
        self.assertLess(at["RemoveFirewallRuleData"], at["InstallInitialize"])
        # CheckSettings decides every run but an uninstall; settings are applied only on a
        # first install or an upgrade, never on a maintenance run.
        self.assertEqual({name: conditions[name] for name in expected},
                         {"CheckSettings": INSTALLING, "ConfigureService": INSTALLING,
                          "UndoInstallService": INSTALLING, "InstallService": INSTALLING,
                          "RestoreService": UNINSTALLING, "RemoveService": UNINSTALLING,
                          "UndoMarkUpgrade": UPGRADING, "MarkUpgrade": UPGRADING,
                          "UnmarkUpgrade": UPGRADING,
                          "StopAgent": INSTALLING, "StartAgent": INSTALLING,
                          "RestoreConfig": "NOT Installed AND WriteConfig",
                          "WriteConfig": "NOT Installed AND WriteConfig",
                          "UndoFirewallRule": "NOT Installed AND AddFirewallRule",
                          "AddFirewallRule": "NOT Installed AND AddFirewallRule",
                          "UndoMoveFirewallRule": "NOT Installed AND MoveFirewallRule",
                          "MoveFirewallRule": "NOT Installed AND MoveFirewallRule",
                          "SecureConfig": "NOT Installed AND SecureConfig",
                          "RemoveFirewallRule": UNINSTALLING})
        self.assertEqual(conditions["RemoveFirewallRuleData"], UNINSTALLING)
        self.assertEqual(conditions["RestoreServiceData"], UNINSTALLING)

    def test_actions_dll_in_the_binary_table(self):
        with tempfile.TemporaryDirectory() as out:
            path = os.path.join(out, "actions.dll")
            extract_binary(MSI, path)
            with open(path, "rb") as f, open(ACTIONS_DLL, "rb") as g:
                self.assertEqual(f.read(), g.read())
            exports = run(OBJDUMP, "-p", path).stdout
            names = set(re.findall(r"^\s*\[\s*\d+\]\s+(\w+)$", exports, re.M))
            functions = {r["Target"] for r in table(MSI, "CustomAction") if r["Source"] == "AgentActions"}
            self.assertEqual(functions - names, set(), exports)
            # Statically linked: nothing beyond Windows' own DLLs.
            imported = {n.lower() for n in re.findall(r"DLL Name: (\S+)", exports)}
            self.assertEqual(imported - {"advapi32.dll", "kernel32.dll", "msi.dll", "msvcrt.dll",
                                         "ws2_32.dll"}, set())

    def test_configuration_permissions(self):
        # Full control for SYSTEM and Administrators; read for the service's own account and for
        # Users; nothing inherited from ProgramData, where every user may create files; owned
        # by Administrators. The folder's row on a component of its own that every installation
        # installs (not the file's, which is skipped where a config.json is already there), and
        # never removes.
        rows = {r["MsiLockPermissionsEx"]: r for r in table(MSI, "MsiLockPermissionsEx")}
        self.assertEqual({(r["LockObject"], r["Table"]) for r in rows.values()},
                         {("ConfigFolder", "CreateFolder"), ("ConfigJson", "File")})
        self.assertEqual(table(MSI, "CreateFolder"),
                         [{"Directory_": "ConfigFolder", "Component_": "ConfigFolder"}])
        folder = {r["Component"]: r for r in table(MSI, "Component")}["ConfigFolder"]
        self.assertEqual(int(folder["Attributes"]), COMPONENT_64BIT | PERMANENT)
        self.assertIn("ConfigFolder", {r["Component_"] for r in table(MSI, "FeatureComponents")})
        sid = service_sid("BrellanAgent")
        for row in rows.values():
            sddl = row["SDDLText"]
            # Owned by Administrators; protected: nothing inherited.
            self.assertTrue(sddl.startswith("O:BAD:PAI("), sddl)
            aces = re.findall(r"\(([^)]*)\)", sddl)
            inherit = "OICI" if row["Table"] == "CreateFolder" else ""
            self.assertEqual(sorted(aces), sorted([f"A;{inherit};FA;;;SY", f"A;{inherit};FA;;;BA",
                                                   f"A;{inherit};0x1200a9;;;{sid}",
                                                   f"A;{inherit};0x1200a9;;;BU"]))
            self.assertEqual(row["Condition"], "")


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


def build_msi(version, exe, output, env=None, sign=False, dll=ACTIONS_DLL):
    args = [os.path.join(PACKAGING, "build-msi")] + (["--sign"] if sign else [])
    return run(*args, version, exe, dll, CONFIG_EXAMPLE, output, env=env)


@unittest.skipUnless(MSI, "the Windows build makes the installer")
class PackagingScripts(unittest.TestCase):
    def test_refuses_another_version_and_versions_windows_cannot_hold(self):
        # The File table's version comes from the argument: a program whose version resource
        # says otherwise would look outdated to a repair; and every file of a build carries the
        # build's version. Windows Installer holds major and minor up to 255, build up to 65535.
        bad_version = "is not major.minor.build"
        cases = [  # version, program, DLL, the refusal
            (NEXT_VERSION, BINARY, ACTIONS_DLL,
             f"{BINARY} is version {VERSION}.0, the package {NEXT_VERSION}.0"),
            (NEXT_VERSION, BINARY_NEXT, ACTIONS_DLL,
             f"{ACTIONS_DLL} is version {VERSION}.0, the package {NEXT_VERSION}.0"),
            (VERSION, BINARY, ACTIONS_DLL_NEXT,
             f"{ACTIONS_DLL_NEXT} is version {NEXT_VERSION}.0, the package {VERSION}.0"),
            (VERSION, BINARY, CONFIG_EXAMPLE, f"{CONFIG_EXAMPLE} has no version resource"),
            # In range, so refused only for the files' version.
            ("255.255.65535", BINARY, ACTIONS_DLL, "the package 255.255.65535.0"),
        ] + [(version, BINARY, ACTIONS_DLL, bad_version) for version in (
            "1.0", "1.0.0.0", "1.0.65536", "1.256.0", "256.0.0", "1.0.07", "1.0.x", "1.0.-1",
            "1.0.99999999999999999999", "")]
        with tempfile.TemporaryDirectory() as out:
            output = os.path.join(out, "agent.msi")
            for version, exe, dll, refusal in cases:
                with self.subTest(version=version, exe=exe, dll=dll):
                    built = build_msi(version, exe, output, dll=dll)
                    self.assertNotEqual(built.returncode, 0)
                    self.assertIn(refusal, built.stderr)
                    self.assertFalse(os.path.exists(output))

    def test_signed_package_and_program_and_checksums(self):
        with tempfile.TemporaryDirectory() as out:
            # A throwaway code-signing certificate; its password reaches openssl and the
            # signing script through the environment only.
            env = dict(os.environ, AGENT_SIGN_PASSWORD="throwaway password")
            key, cert, p12 = (os.path.join(out, n) for n in ("key.pem", "cert.pem", "cert.p12"))
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            key, "-out", cert, "-days", "2", "-subj", "/CN=Brellan Agent test",
                            "-addext", "extendedKeyUsage=codeSigning"], check=True,
                           capture_output=True)
            subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out",
                            p12, "-passout", "env:AGENT_SIGN_PASSWORD"], check=True,
                           capture_output=True, env=env)
            env["AGENT_SIGN_PKCS12"] = p12
            # The release as make package makes it: the program signed once, the MSI around
            # it, and the ZIP holding the same file.
            release = os.path.join(out, "release")
            msi = os.path.join(release, os.path.basename(MSI))
            built = run(os.path.join(PACKAGING, "build-release"), VERSION, BINARY, ACTIONS_DLL,
                        CONFIG_EXAMPLE, msi, env=env)
            self.assertEqual(built.returncode, 0, built.stderr)
            self.assertNotIn("unsigned", built.stderr)
            program = os.path.join(release, "brellan-agent.exe")
            packed = run("cpack", "--config", CPACK_CONFIG, "-B", os.path.join(out, "zip"),
                         env=dict(os.environ, AGENT_PACKAGE_PROGRAM=program))
            self.assertEqual(packed.returncode, 0, packed.stdout + packed.stderr)

            def verify(path):
                return run("osslsigncode", "verify", "-CAfile", cert, "-in", path)

            self.assertEqual(verify(msi).returncode, 0, verify(msi).stdout)
            files = os.path.join(out, "files")
            subprocess.run(["msiextract", "-C", files, msi], check=True, capture_output=True)
            exe = os.path.join(files, "Brellan Agent", "brellan-agent.exe")
            self.assertEqual(verify(exe).returncode, 0, verify(exe).stdout)
            (archive,) = [os.path.join(out, "zip", name) for name in os.listdir(
                os.path.join(out, "zip")) if name.endswith(".zip")]
            self.assertEqual(os.path.basename(archive),
                             f"brellan-agent-{VERSION}-windows-amd64.zip")
            with zipfile.ZipFile(archive) as z, open(exe, "rb") as f:
                (zipped,) = [name for name in z.namelist() if name.endswith("/brellan-agent.exe")]
                self.assertTrue(z.read(zipped) == f.read(), "the ZIP's program is not the MSI's")
            dll = os.path.join(out, "actions.dll")
            extract_binary(msi, dll)
            self.assertEqual(verify(dll).returncode, 0, verify(dll).stdout)
            # The signatures are checked, not merely present: a byte changed breaks one.
            with open(exe, "r+b") as f:
                f.seek(4096)
                byte = f.read(1)
                f.seek(4096)
                f.write(bytes([byte[0] ^ 1]))
            self.assertNotEqual(verify(exe).returncode, 0)

            # SHA256SUMS as make package writes it, checked by sha256sum -c.
            packages = os.path.join(out, "packages")
            os.mkdir(packages)
            shutil.copy(msi, packages)
            msi = os.path.join(packages, os.path.basename(msi))
            with open(os.path.join(packages, "other.zip"), "wb") as f:
                f.write(b"another package")
            made = run(os.path.join(PACKAGING, "checksums"), packages)
            self.assertEqual(made.returncode, 0, made.stderr)
            with open(os.path.join(packages, "SHA256SUMS")) as f:
                sums = f.read().splitlines()
            self.assertEqual(sorted(line.split("  ")[1] for line in sums),
                             sorted([os.path.basename(msi), "other.zip"]))
            checked = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=packages,
                                     capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_without_a_certificate_it_builds_unsigned_and_says_so(self):
        with tempfile.TemporaryDirectory() as out:
            env = {k: v for k, v in os.environ.items() if not k.startswith("AGENT_SIGN_")}
            msi = os.path.join(out, "agent.msi")
            built = build_msi(VERSION, BINARY, msi, env=env, sign=True)
            self.assertEqual(built.returncode, 0, built.stderr)
            for name in ("brellan-agent.exe", "brellan-agent-actions.dll", "agent.msi"):
                self.assertIn(f"{name} left unsigned", built.stderr)
            self.assertNotEqual(run("osslsigncode", "verify", "-in", msi).returncode, 0)
            # The release as make package makes it says so once for each file.
            release = os.path.join(out, "release", os.path.basename(MSI))
            built = run(os.path.join(PACKAGING, "build-release"), VERSION, BINARY, ACTIONS_DLL,
                        CONFIG_EXAMPLE, release, env=env)
            self.assertEqual(built.returncode, 0, built.stderr)
            for name in ("brellan-agent.exe", "brellan-agent-actions.dll", os.path.basename(MSI)):
                self.assertEqual(built.stderr.count(f"{name} left unsigned"), 1, built.stderr)


if __name__ == "__main__":
    unittest.main()
