/*
 * Turns log messages into Windows events while a session object exists: the constructor installs a
 * sink that maps each level to an event type and message id and reports the text.
 */
#include "app/windows/event_log.hpp"

#include <string>

#include "base/text.hpp"
#include "messages.h"

namespace platform {

namespace {

struct eventKind {
  WORD type;
  DWORD id;
};

eventKind eventKindFor(logLevel level) {
  switch (level) {
    case logLevel::error:
      return {EVENTLOG_ERROR_TYPE, AGENT_EVENT_ERROR};
    case logLevel::warning:
      return {EVENTLOG_WARNING_TYPE, AGENT_EVENT_WARNING};
    case logLevel::information:
      break;
  }
  return {EVENTLOG_INFORMATION_TYPE, AGENT_EVENT_INFORMATION};
}

// The message alone: the Event Log keeps its own time stamp.
void reportMessage(HANDLE source, logLevel level, std::string_view message) {
  const std::u16string wide = utf8ToUtf16(message);
  // wchar_t has 16 bits on Windows but is a distinct type from char16_t, hence the copy.
  const std::wstring text(wide.begin(), wide.end());
  const wchar_t* strings[] = {text.c_str()};
  const eventKind kind = eventKindFor(level);
  ReportEventW(source, kind.type, 0, kind.id, nullptr, 1, 0, strings, nullptr);
}

}  // namespace

eventLogSession::eventLogSession() : source_(RegisterEventSourceW(nullptr, eventSourceName)) {
  if (source_ == nullptr) return;
  previous_ =
      setLogSink([source = source_](logLevel level, std::string_view message, std::string_view) {
        reportMessage(source, level, message);
      });
}

eventLogSession::~eventLogSession() {
  if (source_ == nullptr) return;
  // The old sink goes back first, so the one using the handle is out of use before it closes.
  setLogSink(std::move(previous_));
  DeregisterEventSource(source_);
}

}  // namespace platform
