// The resources compiled into brellan-agent.exe and the installer's DLL, read back the way
// Windows' own tools read them: the version that file properties and inventory tools show, and
// the message table through which Event Viewer shows the agent's events. AGENT_EXE and
// AGENT_ACTIONS_DLL name the files to check.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/version.hpp"
#include "messages.h"

namespace {

// Reads the compiled resources back from the binaries that environment variables name, through the
// Windows version and message APIs. The first test loads the version block of both files and
// compares its binary header and its strings with agentVersion(), so the two copies of the number
// cannot drift apart. The second formats sample texts through the executable's message table and
// expects them back unchanged. An unset variable becomes an empty path, which the tests report as
// a failure rather than a skip.
std::wstring pathFrom(const wchar_t* variable) {
  const wchar_t* path = _wgetenv(variable);
  return path == nullptr ? std::wstring() : std::wstring(path);
}

std::wstring agentExe() {
  return pathFrom(L"AGENT_EXE");
}

// Looks one string up in the block's single expected language table. The returned length counts
// the terminating null, hence the minus one: "1.0.230" is reported as 8 and yields 7 characters. A
// missing or zero-length entry gives an empty string, so a comparison with expected text fails
// instead of reading through a null pointer.
std::wstring versionString(const std::vector<char>& block, const wchar_t* name) {
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), key.c_str(), &value, &length) || length == 0) return {};
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

struct versionedFile {
  const wchar_t* variable;
  const wchar_t* originalName;
  DWORD type;
};

TEST(AgentResources, VersionResourcesCarryTheBuildsVersion) {
  const std::string_view version = agentVersion();
  const std::wstring expected(version.begin(), version.end());
  for (const versionedFile& file :
       {versionedFile{L"AGENT_EXE", L"brellan-agent.exe", VFT_APP},
        versionedFile{L"AGENT_ACTIONS_DLL", L"brellan-agent-actions.dll", VFT_DLL}}) {
    SCOPED_TRACE(testing::Message() << file.originalName);
    const std::wstring path = pathFrom(file.variable);
    // A failed ASSERT leaves the whole test, so the files after this one in the list are then not
    // checked.
    ASSERT_FALSE(path.empty()) << "its variable is not set";
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each DWORD packs two 16-bit parts, high word first. For 1.0.230 the MS half is 0x00010000
    // and the LS half 0x00E60000, which read back as 1, 0 and 230; the fourth part is checked
    // separately to be zero.
    const std::wstring numeric = std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
                                 std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
                                 std::to_wstring(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numeric, expected);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, file.type);

    EXPECT_EQ(versionString(block, L"FileVersion"), expected);
    EXPECT_EQ(versionString(block, L"ProductVersion"), expected);
    EXPECT_EQ(versionString(block, L"ProductName"), L"Brellan Agent");
    EXPECT_EQ(versionString(block, L"OriginalFilename"), file.originalName);
    EXPECT_FALSE(versionString(block, L"FileDescription").empty());
  }
}

// FormatMessageW on the .exe, as Event Viewer does with EventMessageFile: each event type
// shows exactly the text that was reported, whatever it holds.
TEST(AgentResources, MessageTableShowsTheReportedText) {
  const std::wstring exe = agentExe();
  ASSERT_FALSE(exe.empty()) << "AGENT_EXE is not set";
  // Mapping the file as data gives access to its resources without running its entry point or
  // loading its imports.
  const HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << "error " << GetLastError();

  const DWORD ids[] = {AGENT_EVENT_INFORMATION, AGENT_EVENT_WARNING, AGENT_EVENT_ERROR};
  // The percent sign and backslashes show that inserted text is not itself interpreted as a
  // message format.
  const wchar_t* texts[] = {L"Brellan Agent running on http://0.0.0.0:9632/health_check",
                            L"server failed: listen tcp 0.0.0.0:9632: bind: 100% taken",
                            L"config C:\\ProgramData\\x.json: bad"};
  for (const DWORD id : ids) {
    for (const wchar_t* text : texts) {
      // With FORMAT_MESSAGE_ARGUMENT_ARRAY the function reads inserts from an array of
      // pointer-sized values, although its parameter is typed va_list*; this is why the cast below
      // is needed.
      const DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(text)};
      wchar_t buffer[512] = {};
      const DWORD length =
          FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id,
                         MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, 512,
                         reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
      ASSERT_GT(length, 0u) << "event id " << id << ": error " << GetLastError();
      // Message table entries usually end in a line break, which is not part of the reported text,
      // so trailing CR and LF are trimmed before comparing.
      std::wstring shown(buffer, length);
      while (!shown.empty() && (shown.back() == L'\n' || shown.back() == L'\r')) shown.pop_back();
      EXPECT_EQ(shown, text) << "event id " << id;
    }
  }
  // The three event types are told apart by their severity bits, and each has its own number.
  EXPECT_EQ(AGENT_EVENT_INFORMATION >> 30, 1u);
  EXPECT_EQ(AGENT_EVENT_WARNING >> 30, 2u);
  EXPECT_EQ(AGENT_EVENT_ERROR >> 30, 3u);
  // The low 16 bits are the code without severity or facility: an id of 0x80000002 would give
  // severity 2 and code 2.
  EXPECT_EQ(AGENT_EVENT_INFORMATION & 0xFFFF, 1u);
  EXPECT_EQ(AGENT_EVENT_WARNING & 0xFFFF, 2u);
  EXPECT_EQ(AGENT_EVENT_ERROR & 0xFFFF, 3u);
  FreeLibrary(module);
}

}  // namespace
