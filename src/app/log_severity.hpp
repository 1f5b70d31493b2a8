#pragma once

#include <string_view>

// How serious a log message is, for logs that keep a level beside the text (the Windows Event
// Log). Failures of the agent are errors; failures it recovers from on its own, and
// configuration files it skipped, are warnings; everything else is information.
enum class logSeverity { information, warning, error };

logSeverity severityOf(std::string_view message);
