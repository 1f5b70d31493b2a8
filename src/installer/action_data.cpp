/*
 * Turns name and value pairs into one text and back, and bytes into hex and back. Packing escapes
 * nothing, so bytes that may hold a line break go through toHex before packFields and through
 * fromHex after unpackFields.
 */
#include "installer/action_data.hpp"

#include "base/text.hpp"

namespace installer {

std::string packFields(const actionFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '\n';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::map<std::string, std::string, std::less<>> unpackFields(std::string_view packed) {
  std::map<std::string, std::string, std::less<>> fields;
  while (!packed.empty()) {
    const std::size_t end = packed.find('\n');
    const std::string_view line = packed.substr(0, end);
    // The first '=' splits the line, so a value may hold more of them: a=b=c gives a the value
    // b=c.
    if (const std::size_t equals = line.find('='); equals != std::string_view::npos) {
      fields[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    }
    // Without this stop, end + 1 would wrap to 0 after the last line, nothing would be removed and
    // the loop would not end.
    if (end == std::string_view::npos) break;
    packed.remove_prefix(end + 1);
  }
  return fields;
}

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xE9 is negative, and its shift would index before the
    // table.
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexDigitValue(hex[i]);
    const int low = hexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

}  // namespace installer
