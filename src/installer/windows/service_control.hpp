#pragma once

// The agent's service as the Service Control Manager has it.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "installer/plan.hpp"

namespace installer {

// A service handle closed when it goes.
struct serviceHandle {
  SC_HANDLE value;
  explicit serviceHandle(SC_HANDLE h) : value(h) {}
  serviceHandle(const serviceHandle&) = delete;
  serviceHandle& operator=(const serviceHandle&) = delete;
  ~serviceHandle() {
    if (value != nullptr) CloseServiceHandle(value);
  }
};

// The agent's service as the system has it registered: what an installation changes, and what
// its rollback puts back.
struct serviceRegistration {
  std::string imagePath;  // as kept, quoted
  std::string account;
  std::string displayName;
  DWORD startCode = SERVICE_AUTO_START;
};

struct agentServiceNow {
  serviceState state;
  serviceRegistration registration;
};

// The agent's service: its registration, start type, whether it runs, whether it is marked for
// deletion; none when there is no such service (or it cannot be opened to ask).
std::optional<agentServiceNow> readAgentService();

// Whether a service of the agent's name is there and marked for deletion. The handle opened to
// ask is closed again, so that it never keeps the service itself.
bool agentServiceMarkedForDeletion(SC_HANDLE manager);

}  // namespace installer
