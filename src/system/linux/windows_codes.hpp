#pragma once

// The Windows error codes the Linux stand-in reports, as the readings expect them.

#include <cstdint>

inline constexpr std::uint32_t errorFileNotFound = 2;
inline constexpr std::uint32_t errorPathNotFound = 3;
inline constexpr std::uint32_t errorTooManyOpenFiles = 4;
inline constexpr std::uint32_t errorAccessDenied = 5;
inline constexpr std::uint32_t errorNotEnoughMemory = 8;
inline constexpr std::uint32_t errorInvalidData = 13;
inline constexpr std::uint32_t errorGenFailure = 31;
inline constexpr std::uint32_t errorNotSupported = 50;
inline constexpr std::uint32_t errorInvalidParameter = 87;
inline constexpr std::uint32_t errorFilenameTooLong = 206;
