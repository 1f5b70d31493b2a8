#pragma once

// Whether the removal running now is an upgrade's: the older version removed so that a newer one
// replaces it, which keeps the service and the firewall rule for the newer one to take over.
// Windows Installer says so with UPGRADINGPRODUCTCODE; Wine runs that removal as an uninstall of
// its own, without it, so the upgrade also leaves a mark in the registry (MarkUpgrade) for the
// removal to find.

#include <windows.h>

// After windows.h, which they need.
#include <msi.h>

namespace installer {

bool removedByUpgrade(MSIHANDLE install);

}  // namespace installer
