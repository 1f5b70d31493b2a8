// Configuration decoding: any bytes as a config.json.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "app/config.hpp"

namespace {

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

  // Boost.JSON's own document parser, with the same nesting limit, is the reference for
  // what is valid JSON at all.
  boost::json::parse_options options;
  options.max_depth = 1000;
  boost::json::error_code ec;
  const boost::json::value document = boost::json::parse(text, ec, {}, options);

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
