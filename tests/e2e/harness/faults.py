"""Making the agent's readings fail from outside."""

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
