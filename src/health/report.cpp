#include "health/report.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "base/text.hpp"

namespace {

// Writes the report through a pointer into room made for it beforehand: the text is built on
// every request, and appending piece by piece to a string checks its capacity dozens of times.
class textWriter {
 public:
  explicit textWriter(char* at) : at_(at) {}
  char* end() const { return at_; }

  void raw(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void raw(char c) { *at_++ = c; }
  void number(std::int64_t value) { at_ = std::to_chars(at_, at_ + maxNumberChars, value).ptr; }
  void number(double value);
  void string(std::string_view text);

  // Room for a number written by number(): 20 characters for an integer, 25 for a double's
  // shortest form (sign, "0.00000" and 17 digits).
  static constexpr std::size_t maxNumberChars = 32;
  // Room for a string written by string(): an input byte becomes at most six ("\u00xx").
  static constexpr std::size_t stringChars(std::string_view text) { return 2 + 6 * text.size(); }

 private:
  char* at_;
};

// The shortest text that reads back as the same double, without an exponent between 1e-6 and
// 1e21 (8 -> "8", 7.2 -> "7.2", 100000 -> "100000").
void textWriter::number(double value) {
  // JSON has no NaN or infinity; the readings never produce them, but the text must stay valid.
  if (!std::isfinite(value)) {
    raw("null");
    return;
  }
  char text[64];
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  const auto end =
      plain ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr
            : std::to_chars(text, text + sizeof text, value).ptr;
  std::string_view written(text, static_cast<std::size_t>(end - text));
  // "1e-07" is written "1e-7".
  const std::size_t exponent = written.find("e-0");
  if (exponent != std::string_view::npos && exponent + 3 < written.size()) {
    raw(written.substr(0, exponent + 2));
    raw(written.substr(exponent + 3));
    return;
  }
  raw(written);
}

// ASCII that goes into a JSON string as it is (textWriter::string says why <, > and & do not), as a
// table: every character of the report's strings is looked up.
constexpr auto plainCharacters = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

bool isPlain(unsigned char c) {
  return plainCharacters[c];
}

// A JSON string. Besides the usual escapes, <, > and & are escaped so the text is safe inside
// HTML, U+2028 and U+2029 so it is safe inside JavaScript, and bytes that are not UTF-8 become
// U+FFFD so the output always is.
void textWriter::string(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  raw('"');
  while (!text.empty()) {
    // Plain characters go in one append: the report's strings hardly ever hold anything else.
    std::size_t plain = 0;
    while (plain < text.size() && isPlain(static_cast<unsigned char>(text[plain]))) ++plain;
    if (plain != 0) {
      raw(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"':
          raw("\\\"");
          break;
        case '\\':
          raw("\\\\");
          break;
        case '\n':
          raw("\\n");
          break;
        case '\r':
          raw("\\r");
          break;
        case '\t':
          raw("\\t");
          break;
        case '\b':
          raw("\\b");
          break;
        case '\f':
          raw("\\f");
          break;
        default:
          // Other controls, and the characters that matter inside HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            raw("\\u00");
            raw(hex[c >> 4]);
            raw(hex[c & 0xF]);
          } else {
            raw(static_cast<char>(c));
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = decodeUtf8(text).length;
    if (length == 0) {
      raw("\\ufffd");
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    if (sequence == "\xE2\x80\xA8") {
      raw("\\u2028");
    } else if (sequence == "\xE2\x80\xA9") {
      raw("\\u2029");
    } else {
      raw(sequence);
    }
    text.remove_prefix(length);
  }
  raw('"');
}

}  // namespace

void appendStatsJSON(std::string& out, const Stats& stats) {
  constexpr std::size_t numbers = 10;
  constexpr std::size_t fixedText = 256;  // the keys and punctuation take under 230 bytes
  const std::size_t room =
      fixedText + numbers * textWriter::maxNumberChars + textWriter::stringChars(stats.TimeNow) +
      textWriter::stringChars(stats.Platform) + textWriter::stringChars(stats.Uptime.Total);
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + room, [&](char* text, std::size_t) {
    textWriter w(text + start);
    w.raw("{\"time_now\":");
    w.string(stats.TimeNow);
    w.raw(",\"platform\":");
    w.string(stats.Platform);

    w.raw(",\"uptime\":{\"total_seconds\":");
    w.number(stats.Uptime.TotalSeconds);
    w.raw(",\"days\":");
    w.number(stats.Uptime.Days);
    w.raw(",\"hours\":");
    w.number(stats.Uptime.Hours);
    w.raw(",\"minutes\":");
    w.number(stats.Uptime.Minutes);
    w.raw(",\"seconds\":");
    w.number(stats.Uptime.Seconds);
    w.raw(",\"total\":");
    w.string(stats.Uptime.Total);

    w.raw("},\"disk\":{\"size\":");
    w.number(stats.Disk.Size);
    w.raw(",\"used\":");
    w.number(stats.Disk.Used);
    w.raw(",\"used_percent\":");
    w.number(stats.Disk.UsedPercent);

    w.raw("},\"memory\":{\"size_gb\":");
    w.number(stats.Memory.SizeGB);
    w.raw(",\"used_gb\":");
    w.number(stats.Memory.UsedGB);
    w.raw(",\"used_percent\":");
    w.number(stats.Memory.UsedPercent);

    w.raw("},\"cpu\":{\"used_percent\":");
    w.number(stats.CPU.UsedPercent);
    w.raw("}}\n");
    return static_cast<std::size_t>(w.end() - text);
  });
}
