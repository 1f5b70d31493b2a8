// The mark an upgrade leaves for the removal of the older version (upgrade_mark.hpp), and the
// deferred actions that set it before RemoveExistingProducts (MarkUpgrade, with UnmarkUpgrade
// its rollback) and clear it once the older version is gone (UnmarkUpgrade).

#include "installer/windows/upgrade_mark.hpp"

#include <string>

#include "base/product.hpp"
#include "installer/windows/msi_session.hpp"

namespace installer {

namespace {

const std::wstring markKey = L"SOFTWARE\\Brellan\\" + std::wstring(productNameWide);
constexpr const wchar_t* markValue = L"UpgradeUnderWay";

bool marked() {
  DWORD data = 0;
  DWORD size = sizeof data;
  return RegGetValueW(HKEY_LOCAL_MACHINE, markKey.c_str(), markValue,
                      RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &data,
                      &size) == ERROR_SUCCESS &&
         data == 1;
}

}  // namespace

bool removedByUpgrade(MSIHANDLE install) {
  return !property(install, L"UPGRADINGPRODUCTCODE").empty() || marked();
}

}  // namespace installer

using namespace installer;

CUSTOM_ACTION MarkUpgrade(MSIHANDLE install) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, markKey.c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    const DWORD one = 1;
    status = RegSetValueExW(key, markValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                            sizeof one);
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) {
    logLine(install, "cannot mark the upgrade: " + windowsText(static_cast<DWORD>(status)));
  }
  return ERROR_SUCCESS;
}

CUSTOM_ACTION UnmarkUpgrade(MSIHANDLE) {
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, markKey.c_str(), markValue);
  return ERROR_SUCCESS;
}
