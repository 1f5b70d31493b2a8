#include "config/config_decoding.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <optional>

#include "base/text.hpp"

namespace json = boost::json;

namespace {

// Values nested deeper than this fail the file. Boost.JSON's own default (32) would reject
// documents that carry deep data under keys the agent ignores. The parser recurses once per
// level (about 120 bytes a level in an optimised Windows build, 500 unoptimised), so the limit
// also keeps a hostile file far from the 2 MiB stack of the main thread.
constexpr std::size_t maxNestingDepth = 1000;

enum class Kind { string, number, boolean, null, array, object };

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::string:
      return "a string";
    case Kind::number:
      return "a number";
    case Kind::boolean:
      return "a boolean";
    case Kind::null:
      return "null";
    case Kind::array:
      return "an array";
    case Kind::object:
      return "an object";
  }
  return "a value";
}

std::string_view view(json::string_view s) {
  return {s.data(), s.size()};
}

// Receives the parser's events in document order, so that a later key overrides an earlier
// one and a null leaves whatever an earlier key set. Kind mismatches are recorded, not
// returned as failures, so the parser still checks the syntax of the whole document.
class ConfigHandler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  Config config;
  std::optional<std::string> kindError;  // the first one found

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    onValue(Kind::object);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    onValue(Kind::array);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  // Only keys of the top-level object name fields.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(view(s));
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) {
      key_.append(view(s));
      target_ = fieldFor(key_);
      if (target_ != nullptr) targetKey_ = key_;
      key_.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (target_ != nullptr) text_.append(view(s));
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (target_ != nullptr) {
      text_.append(view(s));
      *target_ = std::move(text_);
      text_.clear();
    }
    onValue(Kind::string);
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) {
    return onValue(Kind::number);
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) {
    return onValue(Kind::number);
  }
  bool on_double(double, json::string_view, json::error_code&) { return onValue(Kind::number); }
  bool on_bool(bool, json::error_code&) { return onValue(Kind::boolean); }
  bool on_null(json::error_code&) { return onValue(Kind::null); }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  std::size_t depth_ = 0;          // containers open around the current event
  std::string key_;                // the top-level key being read
  std::string text_;               // the string value being read for target_
  std::string* target_ = nullptr;  // the field the next value belongs to, if any
  std::string targetKey_;          // that value's key as written, for messages

  std::string* fieldFor(std::string_view key) {
    if (key == "port") return &config.Port;
    if (key == "host") return &config.Host;
    if (key == "metrics") return &config.Metrics;
    if (equalsIgnoringAsciiCase(key, "port")) return &config.Port;
    if (equalsIgnoringAsciiCase(key, "host")) return &config.Host;
    if (equalsIgnoringAsciiCase(key, "metrics")) return &config.Metrics;
    return nullptr;
  }

  // Checks the kind of every value that starts: the document itself must be an object or
  // null, and a field's value a string or null. Strings have been stored by then.
  bool onValue(Kind kind) {
    if (depth_ == 0 && kind != Kind::object && kind != Kind::null) {
      noteKindError("expected a JSON object, found " + std::string(describe(kind)));
    } else if (depth_ == 1 && target_ != nullptr) {
      // "metrics" is taken only as a string: a file that holds it in another form reads as it
      // did before the key had a meaning, with metrics off.
      if (target_ == &config.Metrics && kind != Kind::string) {
        config.Metrics.clear();
      } else if (kind != Kind::string && kind != Kind::null) {
        noteKindError("\"" + targetKey_ + "\" must be a string, found " +
                      std::string(describe(kind)));
      }
      target_ = nullptr;
    }
    return true;
  }

  void noteKindError(std::string message) {
    if (!kindError) kindError = std::move(message);
  }
};

// "line L, column C" of a byte offset, counting characters rather than bytes in the column.
std::string positionOf(std::string_view content, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (const char c : content.substr(0, offset)) {
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string describeSyntaxError(const json::error_code& ec) {
  if (ec == json::error::incomplete) return "unexpected end of the JSON text";
  if (ec == json::error::too_deep) {
    return "values nested deeper than " + std::to_string(maxNestingDepth) + " levels";
  }
  return ec.message();
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of the four hex digits at text[at], or -1 when there are not four.
int hexUnit(std::string_view text, std::size_t at) {
  if (at > text.size() || text.size() - at < 4) return -1;
  int value = 0;
  for (const char c : text.substr(at, 4)) {
    const int digit = hexDigitValue(c);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The escape \uXXXX at text[at] and what follows it: how many bytes make a whole code point
// (6, or 12 for a surrogate pair), or 0 when it is half of a pair that is not there.
std::size_t unicodeEscapeLength(std::string_view text, std::size_t at) {
  const int unit = hexUnit(text, at + 2);
  if (unit < 0xD800 || unit > 0xDFFF) return 6;
  if (unit >= 0xDC00) return 0;
  const bool lowFollows = text.substr(at + 6).starts_with("\\u");
  const int low = lowFollows ? hexUnit(text, at + 8) : -1;
  return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
}

}  // namespace

void normalizeJsonText(std::string& text) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
        const std::size_t length = unicodeEscapeLength(text, i);
        if (length == 0) text.replace(i + 2, 4, "fffd");
        i += length == 12 ? 11 : 1;  // past the pair, or to the u: the digits are plain text
      } else if (c == '\\') {
        ++i;  // the escaped character, a quote or a backslash among others
      }
    } else if (c == '"') {
      inString = true;
    } else if ((c == 'e' || c == 'E') && i > 0 && isDigit(text[i - 1])) {
      // Outside strings, a letter e after a digit starts a number's exponent.
      std::size_t start = i + 1;
      if (start < text.size() && (text[start] == '+' || text[start] == '-')) ++start;
      std::size_t end = start;
      while (end < text.size() && isDigit(text[end])) ++end;
      std::size_t significant = start;  // the first digit that is not a leading zero
      while (significant < end && text[significant] == '0') ++significant;
      if (end - significant > 9) {
        std::fill(text.begin() + static_cast<std::ptrdiff_t>(start),
                  text.begin() + static_cast<std::ptrdiff_t>(end - 9), '0');
        std::fill(text.begin() + static_cast<std::ptrdiff_t>(end - 9),
                  text.begin() + static_cast<std::ptrdiff_t>(end), '9');
      }
      i = end - 1;
    }
  }
}

namespace {

// Windows PowerShell 5.1's ">" and Out-File write UTF-16, with a byte-order mark; without one,
// a JSON text in UTF-16 still shows itself by a zero byte beside each of its first ASCII
// characters (RFC 4627, section 3), and UTF-8 JSON never holds a zero byte.
bool looksLikeUtf16(std::string_view content) {
  if (content.starts_with("\xFF\xFE") || content.starts_with("\xFE\xFF")) return true;
  return content.size() >= 2 && ((content[0] == '\0') != (content[1] == '\0'));
}

}  // namespace

Result<Config> decodeConfig(std::string_view content) {
  // Windows tools (Notepad before 2019, Windows PowerShell's Set-Content -Encoding UTF8) start
  // UTF-8 with a byte-order mark; RFC 8259 lets a parser ignore it. Positions count after it,
  // as an editor shows them.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  if (looksLikeUtf16(content)) return fail("the file is UTF-16 text: save it as UTF-8");
  if (content.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fail("no JSON value: the file is empty");
  }

  std::string text(content);
  normalizeJsonText(text);
  json::parse_options options;
  options.max_depth = maxNestingDepth;
  json::basic_parser<ConfigHandler> parser(options);
  json::error_code ec;
  // On failure the count is where the parser stopped; on success, where the value ended. The
  // text has the content's length, so both are positions in the content too.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return fail(describeSyntaxError(ec) + " at " + positionOf(content, used));
  if (used < content.size()) {
    return fail("extra data after the JSON value at " + positionOf(content, used));
  }
  if (parser.handler().kindError) return fail(*parser.handler().kindError);
  return std::move(parser.handler().config);
}
