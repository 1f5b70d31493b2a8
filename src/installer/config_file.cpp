#include "installer/config_file.hpp"

#include <cstddef>
#include <utility>

#include "installer/characters.hpp"

namespace installer {

namespace {

constexpr std::size_t maxNestingDepth = 1000;  // as deep as the agent reads

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A strict RFC 8259 reader that keeps the top-level object's members as written. It only
// checks and decodes what it must: strings (for the keys), the grammar, and UTF-8.
class reader {
 public:
  explicit reader(std::string_view text) : text_(text) {}

  Result<std::vector<jsonMember>> document() {
    // A byte-order mark, which Windows tools write and the agent skips.
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    skipSpace();
    std::vector<jsonMember> members;
    if (peek() == '{') {
      if (!object(1, &members)) return failure();
    } else if (text_.substr(at_, 4) == "null") {
      at_ += 4;
    } else if (!value(0)) {
      return failure();
    } else {
      return fail("expected a JSON object at " + position(0));
    }
    skipSpace();
    if (at_ != text_.size()) {
      error_ = "unexpected text after the JSON value";
      return failure();
    }
    return members;
  }

  // The decoded text of the string at the start of text, which must be exactly one string.
  std::optional<std::string> wholeString() {
    std::string decoded;
    if (!string(&decoded) || at_ != text_.size()) return std::nullopt;
    return decoded;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;

  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool atEnd() const { return at_ >= text_.size(); }

  std::string position(std::size_t offset) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
  }

  bool failAt(std::string what) {
    if (error_.empty()) error_ = what + " at " + position(at_);
    return false;
  }

  std::unexpected<Error> failure() const { return fail(error_); }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++at_;
    }
  }

  // A value inside `depth` containers; one that is a container is one level deeper.
  bool value(std::size_t depth) {
    if (depth >= maxNestingDepth) return failAt("values nested too deep");
    switch (peek()) {
      case '{':
        return object(depth + 1, nullptr);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        if (atEnd()) return failAt("unexpected end of the JSON text");
        return failAt("unexpected character");
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return failAt("unexpected character");
    at_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = at_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }

  bool number() {
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      return failAt("malformed number");
    }
    if (peek() == '.') {
      ++at_;
      if (!digits()) return failAt("malformed number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return failAt("malformed number");
    }
    return true;
  }

  int hexUnit() {
    if (text_.size() - at_ < 4) return -1;
    int unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = hexValue(text_[at_ + i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    at_ += 4;
    return unit;
  }

  // A string; its decoded text into decoded when wanted.
  bool string(std::string* decoded) {
    ++at_;  // the opening quote
    while (true) {
      if (atEnd()) return failAt("unexpected end of the JSON text in a string");
      const char c = peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return failAt("control character in a string");
      if (c == '\\') {
        ++at_;
        const char e = peek();
        ++at_;
        char plain = 0;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            plain = e;
            break;
          case 'b':
            plain = '\b';
            break;
          case 'f':
            plain = '\f';
            break;
          case 'n':
            plain = '\n';
            break;
          case 'r':
            plain = '\r';
            break;
          case 't':
            plain = '\t';
            break;
          case 'u': {
            const int unit = hexUnit();
            if (unit < 0) return failAt("malformed \\u escape");
            char32_t code = static_cast<char32_t>(unit);
            if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
              const std::size_t mark = at_;
              at_ += 2;
              const int low = hexUnit();
              if (low < 0) return failAt("malformed \\u escape");
              if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                       (static_cast<char32_t>(low) - 0xDC00);
              } else {
                at_ = mark;  // a lone high surrogate; the next escape stands alone
                code = 0xFFFD;
              }
            } else if (unit >= 0xD800 && unit <= 0xDFFF) {
              code = 0xFFFD;
            }
            if (decoded) appendUtf8(*decoded, code);
            continue;
          }
          default:
            --at_;
            return failAt("invalid escape");
        }
        if (decoded) *decoded += plain;
        continue;
      }
      const utf8Character sequence = frontCharacter(text_.substr(at_));
      if (sequence.length == 0) return failAt("invalid UTF-8");
      if (decoded) decoded->append(text_.substr(at_, sequence.length));
      at_ += sequence.length;
    }
  }

  bool array(std::size_t depth) {
    ++at_;
    skipSpace();
    if (peek() == ']') {
      ++at_;
      return true;
    }
    while (true) {
      skipSpace();
      if (!value(depth)) return false;
      skipSpace();
      if (peek() == ',') {
        ++at_;
      } else if (peek() == ']') {
        ++at_;
        return true;
      } else {
        return failAt(atEnd() ? "unexpected end of the JSON text" : "expected ',' or ']'");
      }
    }
  }

  // An object; at the top level (members given) each member is recorded.
  bool object(std::size_t depth, std::vector<jsonMember>* members) {
    ++at_;
    skipSpace();
    if (peek() == '}') {
      ++at_;
      return true;
    }
    while (true) {
      skipSpace();
      if (peek() != '"')
        return failAt(atEnd() ? "unexpected end of the JSON text" : "expected a key");
      const std::size_t start = at_;
      std::string key;
      if (!string(members ? &key : nullptr)) return false;
      skipSpace();
      if (peek() != ':') return failAt("expected ':'");
      ++at_;
      skipSpace();
      const std::size_t valueStart = at_;
      if (!value(depth)) return false;
      if (members) {
        members->push_back({std::move(key), text_.substr(start, at_ - start),
                            text_.substr(valueStart, at_ - valueStart)});
      }
      skipSpace();
      if (peek() == ',') {
        ++at_;
      } else if (peek() == '}') {
        ++at_;
        return true;
      } else {
        return failAt(atEnd() ? "unexpected end of the JSON text" : "expected ',' or '}'");
      }
    }
  }
};

enum class field { none, port, host };

field fieldOf(const jsonMember& member) {
  if (sameIgnoringAsciiCase(member.key, "port")) return field::port;
  if (sameIgnoringAsciiCase(member.key, "host")) return field::host;
  return field::none;
}

std::optional<std::string> stringValue(std::string_view value) {
  if (value.empty() || value.front() != '"') return std::nullopt;
  return reader(value).wholeString();
}

// The members of a file the agent reads, or why it does not read it.
Result<std::vector<jsonMember>> readableMembers(std::string_view content) {
  auto members = topLevelMembers(content);
  if (!members) return members;
  for (const jsonMember& member : *members) {
    if (fieldOf(member) != field::none && member.value != "null" && member.value.front() != '"') {
      return fail("\"" + member.key + "\" is not a string");
    }
  }
  return members;
}

std::string member(std::string_view key, std::string_view text) {
  return jsonString(key) + ": " + jsonString(text);
}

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
      const utf8Character sequence = frontCharacter(text);
      if (sequence.length == 0) {
        out += "\\ufffd";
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
  return reader(document).document();
}

configUpdate updatedConfig(std::optional<std::string_view> existing, const configSettings& given) {
  std::vector<std::string> out;
  std::string note;
  const auto members = existing ? readableMembers(*existing) : fail("no file");
  if (members) {
    bool portWritten = false;
    bool hostWritten = false;
    std::size_t kept = 0;
    for (const jsonMember& m : *members) {
      const field f = fieldOf(m);
      if (f == field::port && given.port) {
        if (!portWritten) out.push_back(member("port", *given.port));
        portWritten = true;
      } else if (f == field::host && given.host) {
        if (!hostWritten) out.push_back(member("host", *given.host));
        hostWritten = true;
      } else {
        out.emplace_back(m.text);
        ++kept;
      }
    }
    if (given.port && !portWritten) out.push_back(member("port", *given.port));
    if (given.host && !hostWritten) out.push_back(member("host", *given.host));
    note = "kept " + std::to_string(kept) + (kept == 1 ? " member" : " members") +
           " of the existing file";
  } else {
    out.push_back(member("port", given.port.value_or(std::string(defaultPort))));
    out.push_back(member("host", given.host.value_or(std::string(defaultHost))));
    note = existing ? "replaced the existing file, which the agent does not read: " +
                          members.error().text()
                    : "no file there: a new one";
  }
  return {render(out), std::move(note)};
}

std::string portInEffect(std::optional<std::string_view> content) {
  std::string port;
  if (content) {
    if (const auto members = readableMembers(*content)) {
      for (const jsonMember& m : *members) {
        if (fieldOf(m) != field::port) continue;
        if (auto text = stringValue(m.value)) port = std::move(*text);
      }
    }
  }
  return port.empty() ? std::string(defaultPort) : port;
}

}  // namespace installer
