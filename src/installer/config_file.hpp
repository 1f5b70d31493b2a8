#pragma once

// The config.json the installer writes when PORT or HOST is given: the file that is there
// edited, or a new one. Pure functions over the file's bytes.
//
// An administrator who gives only PORT expects the host already configured to stay, and
// anything else in the file too. So when the file there is one the agent reads (a JSON object,
// or null, whose "port" and "host" members are strings or null), every member is kept as it
// is written, the given keys replace the members the agent would take them from, and the keys
// not given stay. A file the agent does not read (it falls back to its defaults) cannot be
// kept: the new file holds the given keys and the defaults for the others, which is what the
// agent was running with. With no file, the same. The result is always a file the agent reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/product.hpp"

namespace installer {

// A JSON string holding text: quotes, backslash and control characters escaped; other
// characters as they are (the text is UTF-8; invalid bytes are written as \ufffd).
std::string jsonString(std::string_view text);

// The members of the top-level object of a config.json the agent reads, as written: each key
// decoded (escapes resolved; an escaped lone surrogate as U+FFFD, as the agent reads it) beside
// the member's text from the key's opening quote to the end of its value. A document of null has
// none. Whether the agent reads the file is the agent's own decoder's to say (decodeConfig): the
// reason it gives when it does not is the failure here.
struct jsonMember {
  std::string key;
  std::string_view text;
  std::string_view value;  // the value's own text, within text
};
Result<std::vector<jsonMember>> topLevelMembers(std::string_view document);

// PORT and HOST as given, and METRICS as the "metrics" member it writes (none when not given).
struct configSettings {
  std::optional<std::string> port;
  std::optional<std::string> host;
  std::optional<std::string> metrics = std::nullopt;
};

struct configUpdate {
  std::string content;  // the new file, CRLF line ends, ending with one
  std::string note;     // for the installer's log: what was kept or why the file was replaced
};

// The new config.json for the settings given, from the file there (none when there is none).
configUpdate updatedConfig(std::optional<std::string_view> existing, const configSettings& given);

// The port the agent takes from a config.json's text (decodeConfig), or the default when the file
// has none, or it is empty, or the agent does not read the file, or there is no file.
std::string portInEffect(std::optional<std::string_view> content);

}  // namespace installer
