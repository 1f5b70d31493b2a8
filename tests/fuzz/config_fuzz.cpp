// Configuration decoding: any bytes as a config.json.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "config/config_decoding.hpp"

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Equal documents, where a number that is not a number (Boost.JSON reads 0e400 as 0 times
// infinity) equals itself.
bool sameValue(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    return a.get_double() == b.get_double() ||
           (std::isnan(a.get_double()) && std::isnan(b.get_double()));
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameValue(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !sameValue(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

// The fields as a file that must decode back to them.
std::string encode(const Config& config) {
  boost::json::object object;
  if (!config.Port.empty()) object["port"] = config.Port;
  if (!config.Host.empty()) object["HOST"] = config.Host;
  return boost::json::serialize(object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<Config> config = decodeConfig(text);

  // The rewrite before parsing changes only the hex digits of lone surrogate escapes and the
  // digits of overlong exponents, in place.
  std::string normalized(text);
  normalizeJsonText(normalized);
  require(normalized.size() == text.size(), "the rewrite keeps the length", text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    require(normalized[i] == text[i] || (isHexDigit(text[i]) && isHexDigit(normalized[i])),
            "the rewrite changes only digits", text);
  }

  // Boost.JSON's own document parser, with the same nesting limit, is the reference for
  // what is valid JSON at all, once the rewritten parts (valid JSON it refuses) are read in
  // their rewritten form, and after a UTF-8 byte-order mark, which decoding skips as JSON lets a
  // parser do. What it accepts as written means the same after the rewrite.
  boost::json::parse_options options;
  options.max_depth = 1000;
  boost::json::error_code ec;
  std::string_view reference = normalized;
  if (reference.starts_with("\xEF\xBB\xBF")) reference.remove_prefix(3);
  const boost::json::value document = boost::json::parse(reference, ec, {}, options);
  boost::json::error_code asWrittenError;
  const boost::json::value asWritten = boost::json::parse(text, asWrittenError, {}, options);
  if (!asWrittenError) {
    require(!ec && sameValue(document, asWritten), "the rewrite keeps the meaning of what parsed",
            text);
  }

  if (!config) {
    // The error text ends up inside a log line: it must never carry input bytes that could
    // break or forge a line.
    require(!config.error().text().empty(), "an error has a text");
    for (const char ch : config.error().text()) {
      const auto c = static_cast<unsigned char>(ch);
      require(c >= 0x20 && c < 0x7F, "an error text is printable ASCII", config.error().text());
    }
    return 0;
  }

  require(!ec, "what decodes is valid JSON", text);
  require(document.is_object() || document.is_null(), "what decodes is an object or null", text);

  const Result<Config> again = decodeConfig(encode(*config));
  require(again.has_value(), "the decoded fields encode to a file that decodes", encode(*config));
  require(again->Port == config->Port && again->Host == config->Host,
          "the decoded fields survive a round trip", encode(*config));
  return 0;
}
