// Holds a service open, as a Services console or a monitoring tool does, for the installer's
// tests: while a handle is open, a deleted service is only marked for deletion and no service
// of its name can be created.
//
//   hold_service <name> <milliseconds> <file>
//
// Opens the service, then writes "held" to the file (so that the test knows when the handle is
// open), waits the given time and closes the handle. Exits with 1 when the service cannot be
// opened.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fputs("usage: hold_service <name> <milliseconds> <file>\n", stderr);
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, argv[1], SERVICE_QUERY_STATUS) : nullptr;
  if (service == nullptr) {
    std::fprintf(stderr, "cannot open the service: %lu\n", GetLastError());
    return 1;
  }
  if (FILE* said = _wfopen(argv[3], L"w")) {
    std::fputs("held\n", said);
    std::fclose(said);
  }
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}
