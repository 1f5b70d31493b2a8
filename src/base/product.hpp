#pragma once

// The product's names and defaults. The build takes them from packaging/product.env, which the
// installer's package is made from too, so the service, the program and the defaults the
// installer writes are the agent's own.

#include <string_view>

inline constexpr std::string_view productName = AGENT_PRODUCT_NAME;
inline constexpr std::string_view serviceName = AGENT_SERVICE_NAME;
inline constexpr std::string_view programName = AGENT_PROGRAM_NAME;
// What the Services console and Apps and Features say the service does.
inline constexpr std::string_view serviceDescription = AGENT_SERVICE_DESCRIPTION;
// The folder under ProgramData that holds config.json.
inline constexpr std::string_view configFolderName = AGENT_CONFIG_FOLDER;
inline constexpr std::string_view defaultPort = AGENT_DEFAULT_PORT;
inline constexpr std::string_view defaultHost = AGENT_DEFAULT_HOST;

// The Windows API's UTF-16 spellings (a wide literal joined to a narrow one is wide).
inline constexpr wchar_t productNameWide[] = L"" AGENT_PRODUCT_NAME;
inline constexpr wchar_t serviceNameWide[] = L"" AGENT_SERVICE_NAME;
