// Sets a service's start type, as an administrator does in the Services console (Wine's sc has
// no config), for the installer's tests:
//
//   set_start_type <name> auto|manual|disabled
//
// Exits with 1 when the service cannot be opened or changed, 2 on a wrong command line.

#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  DWORD start = 0;
  if (argc == 3 && std::wcscmp(argv[2], L"auto") == 0) start = SERVICE_AUTO_START;
  if (argc == 3 && std::wcscmp(argv[2], L"manual") == 0) start = SERVICE_DEMAND_START;
  if (argc == 3 && std::wcscmp(argv[2], L"disabled") == 0) start = SERVICE_DISABLED;
  if (start == 0) {
    std::fputs("usage: set_start_type <name> auto|manual|disabled\n", stderr);
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, argv[1], SERVICE_CHANGE_CONFIG) : nullptr;
  const bool changed =
      service != nullptr &&
      ChangeServiceConfigW(service, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!changed) std::fprintf(stderr, "cannot change the service: %lu\n", GetLastError());
  if (service != nullptr) CloseServiceHandle(service);
  if (manager != nullptr) CloseServiceHandle(manager);
  return changed ? 0 : 1;
}
