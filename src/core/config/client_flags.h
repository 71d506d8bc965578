// The command line of varkel-client: each flag with one or two leading "-", its value after "="
// or as the next argument (a boolean flag's only after "="); parsing stops at the first argument
// that is not a flag or after "--"; the rest is ignored.
#pragma once

#include <string>
#include <vector>

namespace varkel::config {

struct ClientFlags {
  std::string configPath;  // -c
  bool generate = false;   // -generate-config
  // -1: go on and run. Otherwise end the program with this status after printing `message` to
  // standard error (2 for a bad command line, 0 for -h / -help).
  int exitStatus = -1;
  std::string message;
};

// args excludes the program name; program is used in the usage text ("Usage of <program>:").
ClientFlags parseClientFlags(const std::string& program, const std::vector<std::string>& args);

// "Usage of <program>:" and the two flags with their help texts.
std::string clientUsage(const std::string& program);

}  // namespace varkel::config
