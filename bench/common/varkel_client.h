// varkel-client as a user runs it, for the benchmarks: beside a lab broker on loopback, every
// outside service pointed at a port where nothing answers, connected through the control API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace varkel::bench {

struct ClientSetup {
  // The broker's node list (a JSON array, "" for none) and the node to select; an empty node
  // selects none, which connects the broker path through the broker's bridges.
  std::string nodes_json;
  std::string node;
  // --bridge NAME=HOST:PORT entries and the token key file the bridges share with the broker.
  std::vector<std::string> bridges;
  std::string key_file;
  // Switches the `udp` setting on (SOCKS5 UDP ASSOCIATE) after connecting.
  bool udp = false;
};

class VarkelClient {
 public:
  // Starts the broker and the client and connects; throws with their output on failure.
  explicit VarkelClient(const ClientSetup& setup);
  ~VarkelClient();
  VarkelClient(const VarkelClient&) = delete;
  VarkelClient& operator=(const VarkelClient&) = delete;

  int pid() const { return client_.pid(); }
  std::string output() const { return client_.output(); }
  uint16_t socks_port() const { return socks_port_; }

 private:
  void post(const std::string& path, const std::string& body, const std::string& want);

  testing::TempDir home_;
  testing::Process broker_, client_;
  uint16_t control_port_ = 0, socks_port_ = 0;
};

}  // namespace varkel::bench
