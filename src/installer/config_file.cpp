/*
 * Edits the text of a config.json without a full rewrite, and answers which port such a text leads
 * to. decodeConfig judges the text first; only a text it accepts is walked by the scanner, which
 * cuts the top-level object into slices of the original bytes. updatedConfig copies those slices
 * through, except where a given setting takes a member's place, and render lays the result out
 * again. The slices are views, so the document must outlive them.
 */
#include "installer/config_file.hpp"

#include <cstddef>
#include <utility>

#include "base/text.hpp"
#include "config/config_decoding.hpp"

namespace installer {

namespace {

// JSON's own four whitespace characters, independent of the locale.
bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Walks a text the agent's decoder has accepted, so valid JSON: it only finds where strings,
// values and members end, and decodes keys.
struct jsonScanner {
  // A view of the whole document. string() reads ahead without bounds checks, which holds only
  // because the text was decoded successfully first.
  std::string_view text;
  std::size_t at = 0;

  // Past the end this gives '\0', which matches none of the characters the callers test for, so
  // their loops stop.
  char peek() const { return at < text.size() ? text[at] : '\0'; }

  void skipSpace() {
    while (at < text.size() && isJsonSpace(text[at])) ++at;
  }

  // The string that starts at `at`, decoded (an escaped lone surrogate as U+FFFD, as the agent
  // reads it); `at` moves past its closing quote.
  std::string string() {
    std::u16string units;
    ++at;
    while (text[at] != '"') {
      if (text[at] != '\\') {
        // Copies a whole run up to the next quote or backslash; valid JSON has a closing quote, so
        // one is found.
        const std::size_t end = text.find_first_of("\"\\", at);
        units += utf8ToUtf16(text.substr(at, end - at));
        at = end;
        continue;
      }
      const char escape = text[at + 1];
      at += 2;
      switch (escape) {
        case 'b':
          units += u'\b';
          break;
        case 'f':
          units += u'\f';
          break;
        case 'n':
          units += u'\n';
          break;
        case 'r':
          units += u'\r';
          break;
        case 't':
          units += u'\t';
          break;
        case 'u': {
          unsigned unit = 0;
          for (std::size_t i = 0; i < 4; ++i) {
            unit = unit * 16 + static_cast<unsigned>(hexDigitValue(text[at + i]));
          }
          units += static_cast<char16_t>(unit);
          at += 4;
          break;
        }
        default:  // '"', '\\' or '/'
          units += static_cast<char16_t>(escape);
      }
    }
    ++at;
    return utf16ToUtf8(units);
  }

  // Moves `at` to the ',' or '}' that ends the member whose value starts at `at`.
  void value() {
    // Counts the brackets opened inside the value and not yet closed.
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        // A string is passed over whole, so a comma or bracket inside it does not count.
        string();
        continue;
      }
      // Tested before depth changes: in [1,2], the inner comma is met at depth 1 and passed, while
      // the one after ] is met at depth 0 and ends the value.
      if ((c == ',' || c == '}' || c == ']') && depth == 0) return;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++at;
    }
  }
};

enum class field { none, port, host, metrics };

// Letter case is ignored, so a member written "Port" is replaced too rather than left beside a new
// "port".
field fieldOf(const jsonMember& member) {
  if (equalsIgnoringAsciiCase(member.key, "port")) return field::port;
  if (equalsIgnoringAsciiCase(member.key, "host")) return field::host;
  if (equalsIgnoringAsciiCase(member.key, "metrics")) return field::metrics;
  return field::none;
}

std::string member(std::string_view key, std::string_view text) {
  return jsonString(key) + ": " + jsonString(text);
}

// Puts one member on each line, indented by two spaces; with no members the result is {} and a
// line end.
std::string render(const std::vector<std::string>& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += i == 0 ? "\r\n  " : ",\r\n  ";
    out += members[i];
  }
  out += members.empty() ? "}\r\n" : "\r\n}\r\n";
  return out;
}

}  // namespace

std::string jsonString(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else if (c >= 0x80) {
      const utf8Sequence sequence = decodeUtf8(text);
      if (sequence.length == 0) {
        out += "\\ufffd";
        // Drops just the one bad byte, so valid text right after it is still read.
        text.remove_prefix(1);
        continue;
      }
      out.append(text.substr(0, sequence.length));
      text.remove_prefix(sequence.length);
      continue;
    } else {
      out += static_cast<char>(c);
    }
    text.remove_prefix(1);
  }
  out += '"';
  return out;
}

Result<std::vector<jsonMember>> topLevelMembers(std::string_view document) {
  // The gate for everything below: the scanner has no error handling of its own.
  if (const auto decoded = decodeConfig(document); !decoded) return failWith(decoded.error());
  jsonScanner scanner{document};
  // Steps over a UTF-8 byte order mark, three bytes, which is not part of the JSON.
  if (document.starts_with("\xEF\xBB\xBF")) scanner.at = 3;
  scanner.skipSpace();
  std::vector<jsonMember> members;
  if (scanner.peek() != '{') return members;  // null
  ++scanner.at;
  scanner.skipSpace();
  while (scanner.peek() == '"') {
    const std::size_t start = scanner.at;
    std::string key = scanner.string();
    scanner.skipSpace();
    ++scanner.at;  // ':'
    scanner.skipSpace();
    const std::size_t valueStart = scanner.at;
    scanner.value();
    // value() stops at the comma or brace, so whitespace before that is trimmed here. The loop
    // needs no lower bound, as a value has at least one other character.
    std::size_t end = scanner.at;
    while (isJsonSpace(document[end - 1])) --end;
    members.push_back({std::move(key), document.substr(start, end - start),
                       document.substr(valueStart, end - valueStart)});
    if (scanner.peek() == ',') ++scanner.at;
    scanner.skipSpace();
  }
  return members;
}

configUpdate updatedConfig(std::optional<std::string_view> existing, const configSettings& given) {
  struct setting {
    field name;
    std::string_view key;
    // Refers into the caller's settings, which outlive this table.
    const std::optional<std::string>& value;
    bool written = false;
  };
  setting settings[] = {{field::port, "port", given.port},
                        {field::host, "host", given.host},
                        {field::metrics, "metrics", given.metrics}};
  std::vector<std::string> out;
  std::string note;
  // A missing file and one the agent rejects both take the branch that builds a new file.
  const auto members = existing ? topLevelMembers(*existing) : fail("no file");
  if (members) {
    std::size_t kept = 0;
    for (const jsonMember& m : *members) {
      const field f = fieldOf(m);
      setting* replaced = nullptr;
      for (setting& s : settings) {
        if (s.name == f && s.value) replaced = &s;
      }
      if (replaced == nullptr) {
        out.emplace_back(m.text);
        ++kept;
      } else if (!replaced->written) {
        // The first match is replaced in place and later duplicates are dropped: with port 9000
        // given, "Port" and "port" in the file leave a single "port": "9000".
        out.push_back(member(replaced->key, *replaced->value));
        replaced->written = true;
      }
    }
    // Given settings that matched no member go at the end.
    for (setting& s : settings) {
      if (s.value && !s.written) out.push_back(member(s.key, *s.value));
    }
    note = "kept " + std::to_string(kept) + (kept == 1 ? " member" : " members") +
           " of the existing file";
  } else {
    // Nothing can be kept here, so port and host are both written out, with defaults where not
    // given; metrics appears only when given.
    out.push_back(member("port", given.port.value_or(std::string(defaultPort))));
    out.push_back(member("host", given.host.value_or(std::string(defaultHost))));
    if (given.metrics) out.push_back(member("metrics", *given.metrics));
    note = existing ? "replaced the existing file, which the agent does not read: " +
                          members.error().text()
                    : "no file there: a new one";
  }
  return {render(out), std::move(note)};
}

std::string portInEffect(std::optional<std::string_view> content) {
  const auto config = content ? decodeConfig(*content) : fail("no file");
  return config && !config->Port.empty() ? config->Port : std::string(defaultPort);
}

}  // namespace installer
