#include "core/config/client_flags.h"

#include "platform/host_info.h"

namespace varkel::config {

namespace {

// A boolean flag value: 1 t T TRUE true True, or 0 f F FALSE false False; nothing else.
bool parseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

std::string clientUsage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  out += "  -c string\n    \tconfig file path (default: ";
  out += platform::defaultConfigPathHint();
  out += ")\n";
  out += "  -generate-config\n    \twrite a default (empty) config file and exit\n";
  return out;
}

ClientFlags parseClientFlags(const std::string& program, const std::vector<std::string>& args) {
  ClientFlags out;
  auto fail = [&](const std::string& why) {
    out.exitStatus = 2;
    out.message = why + "\n" + clientUsage(program);
    return out;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    if (name == "c") {
      if (!hasValue) {
        if (i >= args.size()) return fail("flag needs an argument: -c");
        value = args[i++];
      }
      out.configPath = value;
    } else if (name == "generate-config") {
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return fail("invalid boolean value \"" + value + "\" for -generate-config: parse error");
      }
      out.generate = v;
    } else if (name == "h" || name == "help") {
      out.exitStatus = 0;
      out.message = clientUsage(program);
      return out;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return out;
}

}  // namespace varkel::config
