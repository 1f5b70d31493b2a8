// config.json: reading and replacing it, and the deferred actions that write it (WriteConfig,
// with RestoreConfig its rollback) and give it its folder's permissions (SecureConfig).

#include "installer/windows/config_files.hpp"

#include <windows.h>

// After windows.h, which it needs.
#include <aclapi.h>

#include "installer/action_data.hpp"
#include "installer/windows/msi_session.hpp"

namespace installer {

namespace {

// Reading an existing config.json: anything larger is not a configuration.
constexpr DWORD maxConfigBytes = 1 << 20;

}  // namespace

Result<std::optional<std::string>> readFile(const std::wstring& path) {
  const handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return fail("cannot read " + narrow(path) + ": " + windowsText(code));
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.value, &size)) {
    return fail("cannot read " + narrow(path) + ": " + windowsText(GetLastError()));
  }
  if (size.QuadPart > maxConfigBytes) {
    return fail(narrow(path) + " is larger than 1 MiB: not a configuration file");
  }
  std::string content(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!content.empty() &&
      !ReadFile(file.value, content.data(), static_cast<DWORD>(content.size()), &read, nullptr)) {
    return fail("cannot read " + narrow(path) + ": " + windowsText(GetLastError()));
  }
  content.resize(read);
  return std::optional<std::string>(std::move(content));
}

Result<void> replaceFile(const std::wstring& path, std::string_view content) {
  const std::wstring temporary = path + L".new";
  {
    const handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      return fail("cannot write " + narrow(temporary) + ": " + windowsText(GetLastError()));
    }
    DWORD written = 0;
    if (!WriteFile(file.value, content.data(), static_cast<DWORD>(content.size()), &written,
                   nullptr) ||
        written != content.size() || !FlushFileBuffers(file.value)) {
      const DWORD code = GetLastError();
      DeleteFileW(temporary.c_str());
      return fail("cannot write " + narrow(temporary) + ": " + windowsText(code));
    }
  }
  if (!MoveFileExW(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(temporary.c_str());
    return fail("cannot replace " + narrow(path) + ": " + windowsText(code));
  }
  return {};
}

}  // namespace installer

using namespace installer;

// Writes the config.json that CheckSettings prepared.
CUSTOM_ACTION WriteConfig(MSIHANDLE install) {
  const auto data = actionData(install);
  const std::string path = field(data, "path");
  const auto content = fromHex(field(data, "content"));
  if (path.empty() || !content) {
    reportError(install, "WriteConfig: no configuration was prepared");
    return ERROR_INSTALL_FAILURE;
  }
  // It runs before CreateFolders, so that a failure here comes before anything else changes:
  // on a first install the folder is made here (CreateFolders then sets its permissions).
  const std::wstring folder = wide(path.substr(0, path.find_last_of('\\')));
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    if (const DWORD code = GetLastError(); code != ERROR_ALREADY_EXISTS) {
      reportError(install, "cannot make " + narrow(folder) + ": " + windowsText(code));
      return ERROR_INSTALL_FAILURE;
    }
  }
  if (const auto replaced = replaceFile(wide(path), *content); !replaced) {
    reportError(install, replaced.error().text());
    return ERROR_INSTALL_FAILURE;
  }
  logLine(install, "wrote " + path);
  return ERROR_SUCCESS;
}

// Gives config.json the permissions of its folder, owned by Administrators: what the installer
// sets on the folder reaches a file that was there before it (an earlier build's, or one staged
// by group policy) only where that file inherits, and a file someone made with permissions of
// its own would keep them. Its own entries go; what the folder passes on stays. A file that is
// not there, or a system that refuses, is logged and the installation goes on.
CUSTOM_ACTION SecureConfig(MSIHANDLE install) {
  const std::string path = field(actionData(install), "path");
  if (path.empty()) return ERROR_SUCCESS;
  const std::wstring file = wide(path);
  if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    logLine(install, "SecureConfig: no " + path);
    return ERROR_SUCCESS;
  }
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  ACL onlyInherited{};
  DWORD code = ERROR_SUCCESS;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) ||
      !InitializeAcl(&onlyInherited, sizeof onlyInherited, ACL_REVISION)) {
    code = GetLastError();
  } else {
    code = SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                     UNPROTECTED_DACL_SECURITY_INFORMATION,
                                 administrators, nullptr, &onlyInherited, nullptr);
  }
  if (code != ERROR_SUCCESS) {
    logLine(install, "SecureConfig: cannot give " + path +
                         " its folder's permissions: " + windowsText(code));
  } else {
    logLine(install, path + ": the folder's permissions, owned by Administrators");
  }
  return ERROR_SUCCESS;
}

// Rollback of WriteConfig: the file as it was before, or none if there was none.
CUSTOM_ACTION RestoreConfig(MSIHANDLE install) {
  const auto data = actionData(install);
  const std::string path = field(data, "path");
  const auto content = fromHex(field(data, "content"));
  if (path.empty() || !content) return ERROR_SUCCESS;
  if (field(data, "existed") == "1") {
    if (const auto restored = replaceFile(wide(path), *content); !restored) {
      logLine(install, "rollback: " + restored.error().text());
    } else {
      logLine(install, "rollback: restored " + path);
    }
  } else if (DeleteFileW(wide(path).c_str())) {
    logLine(install, "rollback: removed " + path);
  }
  return ERROR_SUCCESS;
}
