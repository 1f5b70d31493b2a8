#pragma once

// The text of a config.json, decoded to the record.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config_record.hpp"

// Decodes the text of a configuration file: one JSON object (or null) whose "port" and "host"
// keys, matched exactly or else ignoring ASCII case, hold strings. Fields not given stay empty.
// "metrics" (matched the same way) is taken when it is a string; a value of another kind leaves
// it empty and fails nothing, as for any key the agent does not read.
// A UTF-8 byte-order mark at the start is skipped; UTF-16 text is refused as such.
Result<Config> decodeConfig(std::string_view content);

// Rewrites JSON text in place, byte for byte, where RFC 8259 allows what the JSON parser
// refuses: an escaped surrogate that is not half of a pair becomes \ufffd, as decoders commonly
// read it, and an exponent of more than nine significant digits keeps its length but becomes
// 999999999 (leading zeros before it), which leaves its number as far beyond the range of a
// double as before. Everything else, and the length, stays as it was; decodeConfig reads the
// text through this first.
//
// A workaround for Boost.JSON 1.81, which fails such a text (illegal_leading_surrogate,
// illegal_trailing_surrogate, exponent_overflow past INT_MAX). Later releases retire it, by
// their release notes: Boost 1.83 accepts exponents beyond INT_MAX with no option ("treated as
// infinity", issue 892), and Boost 1.86 adds parse_options::allow_invalid_utf16 (issue 940),
// whose reference says lone surrogates then read as U+FFFD; its release note speaks of WTF-8,
// so compare what it yields with this before dropping the rewrite.
void normalizeJsonText(std::string& text);
