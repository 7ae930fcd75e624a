// How Windows' own version and processor facts are written as host facts. Pure functions of the
// values the system reports (its numeric codes passed as plain integers), so they are tested as
// tables without the machine that would report them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::win {

// The registry's product name as shown: Windows 11 still records "Windows 10" there, so from
// build 22000 on that is corrected; "Microsoft " leads; the service pack, when recorded, follows.
std::string productName(std::string_view recorded, std::uint32_t build,
                        std::string_view servicePack);

// OSVERSIONINFOEXW's wProductType (VER_NT_*); empty for a type outside the three.
std::string productTypeText(std::uint8_t productType);

// SYSTEM_INFO's wProcessorArchitecture and wProcessorLevel; empty for an architecture outside the
// known names.
std::string nativeArchText(std::uint16_t architecture, std::uint16_t processorLevel);

// "MAJOR.MINOR.BUILD Build BUILD".
std::string versionText(std::uint32_t major, std::uint32_t minor, std::uint32_t build);

// "NAME TYPE (VERSION)"; an empty type still takes its place between two spaces.
std::string platformText(std::string_view name, std::string_view type, std::string_view version);

}  // namespace platform::win
