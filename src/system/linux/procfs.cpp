#include "system/linux/procfs.hpp"

#include "base/checked.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace procfs {

namespace {

void skipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// A decimal number at the front of text (after blanks); it must end at a blank or the end.
// Digit by digit: every report reads four of them, and std::from_chars takes three times as long.
std::optional<std::uint64_t> takeNumber(std::string_view& text) {
  skipBlanks(text);
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  if (!text.empty() && text.front() != ' ' && text.front() != '\t') return std::nullopt;
  return value;
}

// Calls visit with each line that ends in a newline, without it; stops when visit returns true.
template <class Visit>
void forEachWholeLine(std::string_view text, Visit visit) {
  for (;;) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return;
    if (visit(text.substr(0, end))) return;
    text.remove_prefix(end + 1);
  }
}

// The value of a meminfo line after its "Key:", such as "   24683572 kB".
std::optional<std::uint64_t> parseKilobytes(std::string_view value) {
  const auto number = takeNumber(value);
  if (!number) return std::nullopt;
  skipBlanks(value);
  if (!value.starts_with("kB")) return std::nullopt;
  value.remove_prefix(2);
  skipBlanks(value);
  if (!value.empty()) return std::nullopt;
  return number;
}

// Ticks to 100-nanosecond units without overflowing on the way for any tick rate.
std::optional<std::uint64_t> ticksToFiletime(std::uint64_t ticks, std::uint64_t ticksPerSecond) {
  constexpr std::uint64_t unitsPerSecond = 10'000'000;
  const auto whole = checkedMultiply(ticks / ticksPerSecond, unitsPerSecond);
  if (!whole) return std::nullopt;
  return checkedAdd(*whole, ticks % ticksPerSecond * unitsPerSecond / ticksPerSecond);
}

std::optional<std::uint64_t> sum(std::initializer_list<std::optional<std::uint64_t>> parts) {
  std::uint64_t total = 0;
  for (const auto& part : parts) {
    if (!part) return std::nullopt;
    const auto next = checkedAdd(total, *part);
    if (!next) return std::nullopt;
    total = *next;
  }
  return total;
}

}  // namespace

std::optional<memInfo> parseMemInfo(std::string_view text) {
  struct field {
    std::string_view key;
    std::uint64_t memInfo::*member;
    bool seen = false;
  };
  field fields[] = {{"MemTotal", &memInfo::memTotalKB},
                    {"MemAvailable", &memInfo::memAvailableKB},
                    {"SwapTotal", &memInfo::swapTotalKB},
                    {"SwapFree", &memInfo::swapFreeKB}};
  memInfo info;
  bool garbled = false;
  std::size_t found = 0;
  forEachWholeLine(text, [&](std::string_view line) {
    // Most lines are passed over by their first letter, before looking for the colon.
    if (line.empty() || std::ranges::none_of(fields, [&](const field& f) {
          return f.key.front() == line.front();
        })) {
      return false;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, colon);
    for (field& f : fields) {
      if (f.seen || key != f.key) continue;
      const auto value = parseKilobytes(line.substr(colon + 1));
      if (!value) {
        garbled = true;
        return true;
      }
      info.*f.member = *value;
      f.seen = true;
      ++found;
    }
    // Nothing after the last wanted line can change the result; the file goes on for three
    // times as long.
    return found == std::size(fields);
  });
  if (garbled) return std::nullopt;
  for (const field& f : fields) {
    if (!f.seen) return std::nullopt;
  }
  return info;
}

std::optional<memoryStatusEx> memoryStatusFrom(const memInfo& info) {
  const auto bytes = [](std::uint64_t kilobytes) { return checkedMultiply(kilobytes, 1024); };
  // MemAvailable is an estimate; Windows never reports more available than installed.
  const std::uint64_t availableKB = std::min(info.memAvailableKB, info.memTotalKB);
  const auto totalPhys = bytes(info.memTotalKB);
  const auto availPhys = bytes(availableKB);
  const auto swapTotal = bytes(info.swapTotalKB);
  const auto swapFree = bytes(info.swapFreeKB);
  const auto totalPaging = sum({totalPhys, swapTotal});
  const auto availPaging = sum({availPhys, swapFree});
  if (!totalPhys || !availPhys || !totalPaging || !availPaging) return std::nullopt;

  // The user address space of a 64-bit Windows process; the agent does not use these.
  constexpr std::uint64_t userAddressSpace = 0x7FFFFFFE0000;

  memoryStatusEx status{};
  // Both kB counts fit in 54 bits here, so times 100 cannot overflow.
  status.MemoryLoad =
      info.memTotalKB == 0
          ? 0
          : static_cast<std::uint32_t>((info.memTotalKB - availableKB) * 100 / info.memTotalKB);
  status.TotalPhys = *totalPhys;
  status.AvailPhys = *availPhys;
  status.TotalPageFile = *totalPaging;
  status.AvailPageFile = *availPaging;
  status.TotalVirtual = userAddressSpace;
  status.AvailVirtual = userAddressSpace;
  status.AvailExtendedVirtual = 0;
  return status;
}

std::optional<cpuTicks> parseCPUTicks(std::string_view text) {
  std::optional<cpuTicks> result;
  forEachWholeLine(text, [&](std::string_view line) {
    if (!line.starts_with("cpu ")) return false;
    line.remove_prefix(4);
    std::uint64_t cpuTicks::*const members[] = {
        &cpuTicks::user,   &cpuTicks::nice, &cpuTicks::system,  &cpuTicks::idle,
        &cpuTicks::iowait, &cpuTicks::irq,  &cpuTicks::softirq, &cpuTicks::steal};
    cpuTicks ticks;
    std::size_t count = 0;
    for (;;) {
      skipBlanks(line);
      if (line.empty()) break;
      const auto value = takeNumber(line);
      if (!value) return true;
      // Later fields (guest time) are already counted in user and nice.
      if (count < std::size(members)) ticks.*members[count] = *value;
      ++count;
    }
    if (count >= 4) result = ticks;
    return true;
  });
  return result;
}

std::optional<systemTimes> systemTimesFrom(const cpuTicks& ticks, std::uint64_t ticksPerSecond) {
  if (ticksPerSecond == 0) return std::nullopt;
  const auto convert = [&](std::uint64_t t) { return ticksToFiletime(t, ticksPerSecond); };
  const auto idle = sum({convert(ticks.idle), convert(ticks.iowait)});
  const auto kernel =
      sum({convert(ticks.system), convert(ticks.irq), convert(ticks.softirq), idle});
  const auto user = sum({convert(ticks.user), convert(ticks.nice), convert(ticks.steal)});
  if (!idle || !kernel || !user) return std::nullopt;
  return systemTimes{*idle, *kernel, *user};
}

}  // namespace procfs
