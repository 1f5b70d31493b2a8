// Holds a service open, as a Services console or a monitoring tool does, for the installer's
// tests: while a handle is open, a deleted service is only marked for deletion and no service
// of its name can be created.
//
//   hold_service <name> <file> [<seconds>]
//
// Opens the service and writes "held" to the file (so that the test knows when the handle is
// open). Once the service has been deleted (marked for deletion, as the installer sees it), or
// after <seconds> (60 by default), it keeps the handle one second more, so that whoever waits
// for the deletion sees it pending, then closes it. Exits with 1 when the service cannot be opened,
// with 3 when it was never deleted.

#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "installer/windows/service_deletion.hpp"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs("usage: hold_service <name> <file> [<seconds>]\n", stderr);
    return 2;
  }
  const unsigned long seconds = argc == 4 ? std::wcstoul(argv[3], nullptr, 10) : 60;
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
  for (unsigned long looks = 0;
       looks < seconds * 20 && !(deleted = serviceMarkedForDeletion(service)); ++looks)
    Sleep(50);
  Sleep(1000);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return deleted ? 0 : 3;
}
