// varkel-lab: the outside servers of the system (broker, bridge and exit, account backend) for tests and the local
// demo, one subcommand each.
#include <cstdio>
#include <string_view>

#include "tools/lab/lab.h"

namespace {

struct Subcommand {
  std::string_view name;
  int (*run)(int argc, char** argv);
  std::string_view summary;
};

// One line per lab server.
constexpr Subcommand kSubcommands[] = {
    {"broker", run_broker, "JSON-RPC broker: users, signed tokens, routes and nodes"},
    {"bridge", run_bridge, "obfuscated bridge and its exit: admits signed exit routes, dials, relays"},
    {"account", run_account, "account API backend (SQLite), its /lab/ admin surface and the cloud-function line"},
};

void usage(std::FILE* out) {
  std::fputs("usage: varkel-lab <subcommand> [options]   (varkel-lab <subcommand> --help for its options)\n", out);
  for (const auto& c : kSubcommands) {
    std::fprintf(out, "  %-10.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                 static_cast<int>(c.summary.size()), c.summary.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  std::string_view name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") {
    usage(stdout);
    return 0;
  }
  for (const auto& c : kSubcommands) {
    if (c.name == name) return c.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "varkel-lab: unknown subcommand \"%s\"\n", argv[1]);
  usage(stderr);
  return 2;
}
