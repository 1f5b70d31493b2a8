#pragma once

#include <windows.h>

#include "base/product.hpp"
#include "log/log.hpp"

namespace platform {

// The event source under which the agent reports to the Application log. The installer
// registers it, with brellan-agent.exe as the file that holds its message table.
inline constexpr const wchar_t* eventSourceName = productNameWide;

// While it lives, every log message goes to the Application log as one event (information,
// warning or error, as its call site said) instead of to standard error; the previous sink comes
// back when it ends. When the event source cannot be opened the log stays as it was.
class eventLogSession {
 public:
  eventLogSession();
  ~eventLogSession();
  eventLogSession(const eventLogSession&) = delete;
  eventLogSession& operator=(const eventLogSession&) = delete;

 private:
  HANDLE source_ = nullptr;
  logSink previous_;
};

}  // namespace platform
