// The lab bridge and its exit in one process (varkel-lab bridge): the server side of the
// obfuscated transport, a multiplexer session per bridge connection that accepts streams, and for
// every stream the exit: admit its exit route, read the target line, dial it, answer one status
// byte, then relay both ways with half-close.
//
// The exit reaches only loopback addresses and the names given with --resolve (the lab never
// sends traffic anywhere else); any other target is answered with status 1.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "lib/base/error.h"

namespace varkel::lab {

struct BridgeOptions {
  BridgeOptions() {}
  std::string listen = "127.0.0.1:2079";
  // Where the broker's token key comes from: its key file (created when missing, shared with
  // `varkel-lab broker --key-file`) or its public key in hex.
  std::string key_file;
  std::string broker_key;
  // When set, streams whose route names another exit are refused.
  std::string exit_host;
  // NAME -> ADDR: the exit dials ADDR (an IP, keeping the target's port, or IP:PORT) for NAME.
  std::map<std::string, std::string> resolve;
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds target_line_timeout{10000};
};

// Fills opts from the subcommand's arguments (argv[0] is the subcommand name). help is set for
// -h/--help.
Error parse_bridge_args(int argc, char** argv, BridgeOptions& opts, bool& help);

}  // namespace varkel::lab
