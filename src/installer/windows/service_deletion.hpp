#pragma once

// Whether the service a handle names is marked for deletion: deleted while its process still
// ran or a handle to it was open, the system removes it only once neither is left, and until
// then no service of its name can be created. A change that changes nothing is refused for that
// reason alone. The handle needs SERVICE_CHANGE_CONFIG.

#include <windows.h>

inline bool serviceMarkedForDeletion(SC_HANDLE service) {
  return !ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) &&
         GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}
