// Registry values of the Windows side, and the system proxy's values as it writes them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/error.h"

namespace varkel::platform::win {

inline constexpr const wchar_t* kInternetSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A missing value (or one of another type) is nothing; other failures are errors.
Result<std::optional<std::string>> readRegString(HKEY key, const wchar_t* name);
Result<std::optional<uint32_t>> readRegDword(HKEY key, const wchar_t* name);
Error writeRegString(HKEY key, const wchar_t* name, const std::string& value);
Error writeRegDword(HKEY key, const wchar_t* name, uint32_t value);
Error deleteRegValue(HKEY key, const wchar_t* name);

// ProxyServer: "http=H;https=H" when httpAddr is set, then "socks=S" when socksAddr is set.
std::string proxyServerValue(const std::string& socksAddr, const std::string& httpAddr);
// ProxyOverride: the bypass list joined by ";".
std::string proxyOverrideValue();

}  // namespace varkel::platform::win
