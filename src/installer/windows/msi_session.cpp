#include "installer/windows/msi_session.hpp"

#include "base/product.hpp"
#include "base/text.hpp"
#include "installer/action_data.hpp"
#include "system/error_codes.hpp"

namespace installer {

std::wstring wide(std::string_view utf8) {
  const std::u16string text = utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string narrow(std::wstring_view text) {
  return utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string windowsText(DWORD code) {
  return platform::windowsErrorText(code) + " (error " + std::to_string(code) + ")";
}

namespace {

// Text for a record's template, which Windows Installer formats: brackets and braces escaped
// so that "[::1]" in a message is not read as a property.
std::wstring literal(std::string_view text) {
  std::wstring out;
  for (const wchar_t c : wide(text)) {
    if (c == L'[' || c == L']' || c == L'{' || c == L'}') {
      out += L"[\\";
      out += c;
      out += L']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void logLine(MSIHANDLE install, std::string_view text) {
  PMSIHANDLE record = MsiCreateRecord(0);
  MsiRecordSetStringW(record, 0,
                      literal(std::string(serviceName) + ": " + std::string(text)).c_str());
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

void reportError(MSIHANDLE install, std::string_view text) {
  logLine(install, "error: " + std::string(text));
  PMSIHANDLE record = MsiCreateRecord(0);
  MsiRecordSetStringW(record, 0, literal(text).c_str());
  MsiProcessMessage(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), record);
}

std::string property(MSIHANDLE install, const wchar_t* name) {
  wchar_t empty[1] = L"";
  DWORD size = 0;
  if (MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return narrow(value);
}

void setProperty(MSIHANDLE install, const wchar_t* name, std::string_view value) {
  MsiSetPropertyW(install, name, wide(value).c_str());
}

actionFieldMap actionData(MSIHANDLE install) {
  return unpackFields(property(install, L"CustomActionData"));
}

std::string field(const actionFieldMap& fields, std::string_view name) {
  const auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

}  // namespace installer
