// The Linux stand-in read end to end, from captured /proc files through the readings to the
// report's figures: one kernel too old to say how much memory is available, one of the common
// kind, and one whose files carry fields that older kernels lack.

#include "system/linux/operations.hpp"
#include "system/error_codes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "health/readings.hpp"

namespace {

const std::filesystem::path fixtures =
    std::filesystem::path(AGENT_TEST_SOURCE_DIR) / "system" / "linux" / "fixtures";

struct memoryFigures {
  std::int64_t sizeGB;
  double usedGB;
  std::int64_t usedPercent;
};

// CPU times in clock ticks of /proc/stat.
struct cpuTickFigures {
  std::uint64_t total;
  std::uint64_t idle;
};

struct kernelCase {
  const char* kernel;
  std::optional<memoryFigures> memory;  // nullopt: the reading must fail
  cpuTickFigures cpu;
};

TEST(LinuxOperations, ReadCapturedProcFilesOfSeveralKernels) {
  const auto unitsPerTick = static_cast<std::uint64_t>(10'000'000 / ::sysconf(_SC_CLK_TCK));
  const std::vector<kernelCase> cases = {
      // No MemAvailable before 3.14: the memory cannot be told, the CPU times can.
      {"linux-2.6.32", std::nullopt, {843470661, 843243272}},
      {"linux-4.19", memoryFigures{7, 1.7, 22}, {22637015, 22631853}},
      {"linux-6.18", memoryFigures{23, 1.7, 7}, {143830, 49464}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    const auto ops = procOperations(fixtures / c.kernel);

    const auto memory = readMemory(*ops);
    if (c.memory) {
      ASSERT_TRUE(memory.has_value()) << memory.error().text();
      EXPECT_EQ(memory->SizeGB, c.memory->sizeGB);
      EXPECT_EQ(memory->UsedGB, c.memory->usedGB);
      EXPECT_EQ(memory->UsedPercent, c.memory->usedPercent);
    } else {
      ASSERT_FALSE(memory.has_value());
      EXPECT_EQ(memory.error().text(), "The data is invalid.");
      EXPECT_EQ(memory.error().code, windowsError(13));
    }

    const auto cpu = readCPUTimes(*ops);
    ASSERT_TRUE(cpu.has_value()) << cpu.error().text();
    EXPECT_EQ(cpu->total, c.cpu.total * unitsPerTick);
    EXPECT_EQ(cpu->idle, c.cpu.idle * unitsPerTick);
  }
}

TEST(LinuxOperations, AMissingProcRootFailsWithTheSystemsCode) {
  const auto ops = procOperations(fixtures / "no-such-kernel");
  const auto memory = readMemory(*ops);
  ASSERT_FALSE(memory.has_value());
  EXPECT_EQ(memory.error().text(), "The system cannot find the file specified.");
  EXPECT_EQ(memory.error().code, windowsError(2));
  const auto cpu = readCPUTimes(*ops);
  ASSERT_FALSE(cpu.has_value());
  EXPECT_EQ(cpu.error().code, windowsError(2));
}

}  // namespace
