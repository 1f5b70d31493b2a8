/*
 * Supplies error text on Linux: Windows codes are looked up in a fixed table, with the bare number
 * as fallback, while errno values are paired with the standard system category.
 */
#include "system/error_codes.hpp"

#include <charconv>
#include <string>

#include "system/linux/windows_codes.hpp"

namespace platform {

std::string windowsErrorText(std::uint32_t code) {
  // Windows' own wording for the codes the stand-in reports.
  switch (code) {
    case errorFileNotFound:
      return "The system cannot find the file specified.";
    case errorPathNotFound:
      return "The system cannot find the path specified.";
    case errorTooManyOpenFiles:
      return "The system cannot open the file.";
    case errorAccessDenied:
      return "Access is denied.";
    case errorNotEnoughMemory:
      return "Not enough memory resources are available to process this command.";
    case errorInvalidData:
      return "The data is invalid.";
    case errorGenFailure:
      return "A device attached to the system is not functioning.";
    case errorNotSupported:
      return "The request is not supported.";
    case errorInvalidParameter:
      return "The parameter is incorrect.";
    case errorFilenameTooLong:
      return "The filename or extension is too long.";
    default:
      break;
  }
  // The largest code, 4294967295, has ten digits, so to_chars always fits; it writes no
  // terminator, hence the end pointer.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, code).ptr;
  return "winapi error #" + std::string(digits, end);
}

// Takes errno values only: a Windows code passed here would get the text of an unrelated errno.
std::error_code systemError(int code) {
  return {code, std::system_category()};
}

}  // namespace platform
