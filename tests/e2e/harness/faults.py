"""Making the agent's readings fail, or slow, from outside."""

import hashlib
import os
import subprocess
import tempfile

from harness import build
from harness.wine import WinePrefix


class MissingSystemDrive:
    """What makes the disk reading fail: SystemDrive names a drive that does not exist (Q:).
    env is what the agent's environment needs for it, to pass to Agent or serve.

    Natively that is the variable itself. Wine sets SystemDrive afresh in every process, from
    the value in the prefix's HKCU\\Environment when there is one: so under Wine this makes a
    prefix of its own (harness.wine) holding that value, and env names it. close() ends that
    prefix's wineserver (and with it whatever still runs in the prefix) and removes it."""

    DRIVE = "Q:"

    def __init__(self):
        self.prefix = None
        if not build.IS_WINDOWS:
            self.env = {"SystemDrive": self.DRIVE}
            return
        self.prefix = WinePrefix(name="agent-missing-drive-")
        self.env = {"WINEPREFIX": self.prefix.path}
        try:
            self.prefix.create()
            self.prefix.add_value(r"HKCU\Environment", "SystemDrive", self.DRIVE)
            # Processes read the value when the prefix starts: end it here, so that the
            # agent's start starts it afresh (a restart, without booting it twice).
            self.prefix.stop()
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.prefix is None:
            return
        self.prefix.destroy()
        self.prefix = None


class SlowSystemDrive:
    """What makes the disk reading slow, as a failing or overloaded system drive makes it: each
    statfs-family call on the system drive's folder takes `milliseconds` first, or never returns
    when milliseconds is None. env is what the agent's environment needs for it.

    A small library (slow_statfs.c, compiled here once per content) is preloaded into the agent:
    natively the stand-in reads the root file system; under Wine, wine64's own ntdll asks the
    system about the prefix's drive_c."""

    SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_statfs.c")

    def __init__(self, milliseconds):
        folder = (os.path.join(os.environ["WINEPREFIX"], "drive_c") if build.IS_WINDOWS
                  else "/")
        self.env = {
            "LD_PRELOAD": self.library(),
            "SLOW_STATFS_DIR": folder,
            "SLOW_STATFS_MS": str(-1 if milliseconds is None else milliseconds),
            # Only the agent: Wine's server and services, started by the agent's start when the
            # prefix is not running, inherit the preload too.
            "SLOW_STATFS_PROCESS": "brellan-agent",
        }
        if build.SANITIZER == "address":
            # The sanitizer's runtime must otherwise come first among the preloaded libraries.
            options = os.environ.get("ASAN_OPTIONS", "")
            self.env["ASAN_OPTIONS"] = (options + ":" if options else "") + \
                "verify_asan_link_order=0"

    @classmethod
    def library(cls):
        with open(cls.SOURCE, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()[:16]
        path = os.path.join(tempfile.gettempdir(), f"agent-slow-statfs-{digest}.so")
        if not os.path.exists(path):
            partial = f"{path}.{os.getpid()}"
            subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", partial, cls.SOURCE, "-ldl"],
                           check=True)
            os.replace(partial, path)
        return path


class FailingSystemDrive:
    """What makes the disk reading fail, then succeed again, while the agent runs, as a drive
    that stops answering and comes back does: while `failing` is set, each statfs-family call on
    the system drive's folder fails at once (EIO). The library of SlowSystemDrive does it, told by
    a file of this object's own whose presence it checks at each call; env is what the agent's
    environment needs for it. Starts failing; close() removes the file's folder."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory(prefix="agent-failing-drive-")
        self.flag = os.path.join(self.folder.name, "failing")
        self.env = dict(SlowSystemDrive(0).env, SLOW_STATFS_FAIL_WHILE=self.flag)
        self.set_failing(True)

    def set_failing(self, failing):
        if failing:
            with open(self.flag, "w"):
                pass
        elif os.path.exists(self.flag):
            os.remove(self.flag)

    def close(self):
        self.folder.cleanup()
