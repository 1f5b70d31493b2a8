"""The build under test, as CTest and `make stress` describe it in the environment:

  AGENT_BINARY        the executable (required when asked for)
  AGENT_PLATFORM_TAG  the platform it reports, linux/amd64 or windows/amd64 (required when asked for)
  AGENT_WINE          wine64, to run a Windows .exe
  AGENT_SANITIZE      address or thread, when it was built with that sanitizer

BINARY and PLATFORM_TAG are read when first asked for: a test module that imports them fails
at once without them, while the benchmark, which brings its own binary, never needs them.
"""

import os

WINE = os.environ.get("AGENT_WINE")
IS_WINDOWS = WINE is not None
SANITIZER = os.environ.get("AGENT_SANITIZE") or None
# Wine needs a few seconds for its first start; a native binary starts at once.
START_TIMEOUT = 60 if IS_WINDOWS else 10

_REQUIRED = {"BINARY": "AGENT_BINARY", "PLATFORM_TAG": "AGENT_PLATFORM_TAG"}


def __getattr__(name):
    if name not in _REQUIRED:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    variable = _REQUIRED[name]
    try:
        return os.environ[variable]
    except KeyError:
        raise KeyError(f"{variable} is not set: it names the build under test") from None
