#include "health/report.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "base/text.hpp"

namespace {

// The shortest text that reads back as the same double, without an exponent between 1e-6 and
// 1e21 (8 -> "8", 7.2 -> "7.2", 100000 -> "100000").
void appendDouble(std::string& out, double value) {
  // JSON has no NaN or infinity; the readings never produce them, but the text must stay valid.
  if (!std::isfinite(value)) {
    out += "null";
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
    out.append(written.substr(0, exponent + 2));
    out.append(written.substr(exponent + 3));
    return;
  }
  out.append(written);
}

// ASCII that goes into a JSON string as it is (appendString says why <, > and & do not), as a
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
void appendString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    // Plain characters go in one append: the report's strings hardly ever hold anything else.
    std::size_t plain = 0;
    while (plain < text.size() && isPlain(static_cast<unsigned char>(text[plain]))) ++plain;
    if (plain != 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // Other controls, and the characters that matter inside HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = decodeUtf8(text).length;
    if (length == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    text.remove_prefix(length);
  }
  out += '"';
}

}  // namespace

void appendStatsJSON(std::string& out, const Stats& stats) {
  out += "{\"time_now\":";
  appendString(out, stats.TimeNow);
  out += ",\"platform\":";
  appendString(out, stats.Platform);

  out += ",\"uptime\":{\"total_seconds\":";
  appendDecimal(out, stats.Uptime.TotalSeconds);
  out += ",\"days\":";
  appendDecimal(out, stats.Uptime.Days);
  out += ",\"hours\":";
  appendDecimal(out, stats.Uptime.Hours);
  out += ",\"minutes\":";
  appendDecimal(out, stats.Uptime.Minutes);
  out += ",\"seconds\":";
  appendDecimal(out, stats.Uptime.Seconds);
  out += ",\"total\":";
  appendString(out, stats.Uptime.Total);

  out += "},\"disk\":{\"size\":";
  appendDecimal(out, stats.Disk.Size);
  out += ",\"used\":";
  appendDecimal(out, stats.Disk.Used);
  out += ",\"used_percent\":";
  appendDecimal(out, stats.Disk.UsedPercent);

  out += "},\"memory\":{\"size_gb\":";
  appendDecimal(out, stats.Memory.SizeGB);
  out += ",\"used_gb\":";
  appendDouble(out, stats.Memory.UsedGB);
  out += ",\"used_percent\":";
  appendDecimal(out, stats.Memory.UsedPercent);

  out += "},\"cpu\":{\"used_percent\":";
  appendDecimal(out, stats.CPU.UsedPercent);
  out += "}}\n";
}
