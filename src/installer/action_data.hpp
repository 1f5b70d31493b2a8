#pragma once

// What the installer's immediate action hands its deferred actions. A deferred action sees no
// property but CustomActionData, one string: here, lines of name=value. Names are fixed words;
// values hold no line break (file contents travel as hex).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace installer {

using actionFields = std::vector<std::pair<std::string, std::string>>;

// name=value lines joined by '\n'. A value must not hold '\n'.
std::string packFields(const actionFields& fields);

// The fields of packed text; a line without '=' is skipped, a repeated name keeps its last value.
std::map<std::string, std::string, std::less<>> unpackFields(std::string_view packed);

// Bytes as lower-case hex, and back; none when the text is not hex of whole bytes.
std::string toHex(std::string_view bytes);
std::optional<std::string> fromHex(std::string_view hex);

}  // namespace installer
