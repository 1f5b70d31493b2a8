"""Making the agent's readings fail from outside."""

import os
import shutil
import subprocess
import tempfile

from harness import build


class MissingSystemDrive:
    """What makes the disk reading fail: SystemDrive names a drive that does not exist (Q:).
    env is what the agent's environment needs for it, to pass to Agent or serve.

    Natively that is the variable itself. Wine sets SystemDrive afresh in every process, from
    the value in the prefix's HKCU\\Environment when there is one: so under Wine this makes a
    prefix of its own holding that value, and env names it. close() ends that prefix's
    wineserver (and with it whatever still runs in the prefix) and removes it."""

    DRIVE = "Q:"

    def __init__(self):
        self.prefix = None
        if not build.IS_WINDOWS:
            self.env = {"SystemDrive": self.DRIVE}
            return
        self.prefix = tempfile.mkdtemp(prefix="agent-missing-drive-")
        self.env = {"WINEPREFIX": self.prefix}
        try:
            self._wine(build.WINE, "wineboot", "--init")
            self._wine(build.WINE, "reg", "add", r"HKCU\Environment", "/v", "SystemDrive",
                       "/d", self.DRIVE, "/f")
            # Processes read the value when the prefix starts: start it afresh.
            self._stop_prefix()
        except BaseException:
            self.close()
            raise

    def _wine(self, *command, check=True, timeout=300):
        environment = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all")
        result = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{command} failed ({result.returncode}): {result.stderr!r}")

    def _stop_prefix(self):
        # Only this prefix's server: WINEPREFIX names it. It may have ended on its own already.
        wineserver = os.path.join(os.path.dirname(build.WINE), "wineserver")
        self._wine(wineserver, "-k", check=False)
        self._wine(wineserver, "-w", check=False)

    def close(self):
        if self.prefix is None:
            return
        self._stop_prefix()
        shutil.rmtree(self.prefix, ignore_errors=True)
        self.prefix = None
