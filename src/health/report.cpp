#include "health/report.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "base/text.hpp"

namespace {

// The most characters std::to_chars writes for an integer of type T: every digit of its largest
// value, and a minus sign.
template <std::integral T>
constexpr std::size_t maxIntegerChars = std::numeric_limits<T>::digits10 + 1 +
                                        (std::is_signed_v<T> ? 1 : 0);

// The most characters number(double) writes: a sign, "0.00000" (the plain form reaches down to
// 1e-6) and every significant digit. Its other forms are shorter: whole numbers stop at 21 digits
// below 1e21, and the exponent form adds only a point and "e-324" to the digits.
constexpr std::size_t maxDoubleChars = 1 + 7 + std::numeric_limits<double>::max_digits10;

// The most characters string() writes: the quotes, and six ("\u00xx", "\ufffd") for each byte.
constexpr std::size_t maxStringChars(std::string_view text) {
  return 2 + 6 * text.size();
}

// Counts the room the report can take: each write at the most it can be. It runs the same
// writeReport as textWriter does, so the room always covers what is written; inlined, it folds
// to a constant plus the strings' lengths.
class roomCounter {
 public:
  std::size_t room() const { return room_; }

  void raw(std::string_view text) { room_ += text.size(); }
  template <std::integral T>
  void number(T) {
    room_ += maxIntegerChars<T>;
  }
  void number(double) { room_ += maxDoubleChars; }
  void string(std::string_view text) { room_ += maxStringChars(text); }

 private:
  std::size_t room_ = 0;
};

// Writes the report through a pointer into room made for it beforehand: the text is built on
// every request, and appending piece by piece to a string checks its capacity dozens of times.
// Each write still checks the end of the room first (a string once, for the most it can take),
// a branch that is never taken: a write that does not fit is dropped with all after it, so
// nothing lands past the room whatever the room was.
class textWriter {
 public:
  textWriter(char* at, char* end) : at_(at), end_(end) {}
  char* end() const { return at_; }

  void raw(std::string_view text) {
    if (fits(text.size())) put(text);
  }
  template <std::integral T>
  void number(T value) {
    const auto [last, error] = std::to_chars(at_, end_, value);
    if (error != std::errc{}) {
      end_ = at_;
      return;
    }
    at_ = last;
  }
  void number(double value);
  void string(std::string_view text);

 private:
  char* at_;
  char* end_;

  bool fits(std::size_t size) {
    if (size <= static_cast<std::size_t>(end_ - at_)) [[likely]] {
      return true;
    }
    end_ = at_;
    return false;
  }
  // Unchecked: only after fits() has been asked for at least this much.
  void put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void put(char c) { *at_++ = c; }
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
  if (!fits(maxStringChars(text))) return;
  put('"');
  while (!text.empty()) {
    // Plain characters go in one append: the report's strings hardly ever hold anything else.
    std::size_t plain = 0;
    while (plain < text.size() && isPlain(static_cast<unsigned char>(text[plain]))) ++plain;
    if (plain != 0) {
      put(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"':
          put("\\\"");
          break;
        case '\\':
          put("\\\\");
          break;
        case '\n':
          put("\\n");
          break;
        case '\r':
          put("\\r");
          break;
        case '\t':
          put("\\t");
          break;
        case '\b':
          put("\\b");
          break;
        case '\f':
          put("\\f");
          break;
        default:
          // Other controls, and the characters that matter inside HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            put("\\u00");
            put(hex[c >> 4]);
            put(hex[c & 0xF]);
          } else {
            put(static_cast<char>(c));
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = decodeUtf8(text).length;
    if (length == 0) {
      put("\\ufffd");
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    if (sequence == "\xE2\x80\xA8") {
      put("\\u2028");
    } else if (sequence == "\xE2\x80\xA9") {
      put("\\u2029");
    } else {
      put(sequence);
    }
    text.remove_prefix(length);
  }
  put('"');
}

// The report's text, written to w in order: a textWriter writes it, a roomCounter sizes it.
template <typename Writer>
void writeReport(Writer& w, const Stats& stats) {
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
}

}  // namespace

void appendStatsJSON(std::string& out, const Stats& stats) {
  roomCounter counter;
  writeReport(counter, stats);
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + counter.room(), [&](char* text, std::size_t size) {
    textWriter w(text + start, text + size);
    writeReport(w, stats);
    return static_cast<std::size_t>(w.end() - text);
  });
}
