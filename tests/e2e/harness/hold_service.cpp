// Holds a service open, as a Services console or a monitoring tool does, for the installer's
// tests: while a handle is open, a deleted service is only marked for deletion and no service
// of its name can be created.
//
//   hold_service <name> <file>
//
// Opens the service and writes "held" to the file (so that the test knows when the handle is
// open). Once the service has been deleted (marked for deletion, as the installer sees it), or
// after 60 s, it keeps the handle one second more, so that whoever waits for the deletion sees
// it pending, then closes it. Exits with 1 when the service cannot be opened, with 3 when it was
// never deleted.

#include <windows.h>

#include <cstdio>

#include "installer/windows/service_deletion.hpp"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: hold_service <name> <file>\n", stderr);
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, argv[1], SERVICE_CHANGE_CONFIG) : nullptr;
  if (service == nullptr) {
    std::fprintf(stderr, "cannot open the service: %lu\n", GetLastError());
    return 1;
  }
  if (FILE* said = _wfopen(argv[2], L"w")) {
    std::fputs("held\n", said);
    std::fclose(said);
  }
  bool deleted = false;
  for (int looks = 0; looks < 1200 && !(deleted = serviceMarkedForDeletion(service)); ++looks)
    Sleep(50);
  Sleep(1000);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return deleted ? 0 : 3;
}
