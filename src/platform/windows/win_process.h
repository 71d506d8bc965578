// Process creation helpers of the Windows side, shared by its files and reachable by its tests.
#pragma once

#include <string>
#include <vector>

namespace varkel::platform::win {

// One argument as CommandLineToArgvW (and the C runtime) reads it back: left alone when it
// needs nothing, otherwise in double quotes with backslashes before a quote (and at the end)
// doubled and every quote escaped.
std::string quoteArgument(const std::string& arg);

// The command line of argv: each argument quoted as needed, separated by one blank.
std::string commandLine(const std::vector<std::string>& argv);

}  // namespace varkel::platform::win
