#include "tests/support/v2ray.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace varkel::testing {

bool v2ray_available() { return ::access(kV2RayPath, X_OK) == 0; }

json v2ray_vmess_server_config(const std::vector<std::pair<uint16_t, std::vector<V2RayUser>>>& inbounds,
                               const std::map<std::string, std::string>& hosts) {
  json in = json::array();
  for (const auto& [port, users] : inbounds) {
    json clients = json::array();
    for (const auto& u : users) clients.push_back({{"id", u.id}, {"alterId", u.alter_id}});
    in.push_back(
        {{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "vmess"}, {"settings", {{"clients", clients}}}});
  }
  json h = json::object();
  for (const auto& [name, addr] : hosts) h[name] = addr;
  return {
      {"log", {{"loglevel", "warning"}}},
      {"dns", {{"hosts", h}}},
      {"inbounds", in},
      // IPv4 only: with both families v2ray also gets ::1 for a mapped name, and when that first
      // dial is refused its retry on 127.0.0.1 has lost the request's first bytes.
      {"outbounds", json::array({{{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv4"}}}}})},
  };
}

json v2ray_loopback_node_config(uint16_t port, const std::vector<V2RayUser>& users,
                                const std::map<std::string, std::string>& redirects) {
  json clients = json::array();
  for (const auto& u : users) clients.push_back({{"id", u.id}, {"alterId", u.alter_id}});
  // The first outbound is the default one: whatever no rule names is dropped.
  json outbounds = json::array();
  outbounds.push_back({{"tag", "blocked"}, {"protocol", "blackhole"}, {"settings", json::object()}});
  outbounds.push_back({{"tag", "loopback"}, {"protocol", "freedom"}, {"settings", json::object()}});
  json rules = json::array();
  int n = 0;
  for (const auto& [name, addr] : redirects) {
    std::string tag = "map-" + std::to_string(n++);
    outbounds.push_back({{"tag", tag}, {"protocol", "freedom"}, {"settings", {{"redirect", addr}}}});
    rules.push_back({{"type", "field"}, {"domain", json::array({"full:" + name})}, {"outboundTag", tag}});
  }
  rules.push_back({{"type", "field"}, {"ip", json::array({"127.0.0.0/8", "::1/128"})}, {"outboundTag", "loopback"}});
  return {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       json::array(
           {{{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "vmess"}, {"settings", {{"clients", clients}}}}})},
      {"outbounds", outbounds},
      {"routing", {{"domainStrategy", "AsIs"}, {"rules", rules}}},
  };
}

json v2ray_socks_client_config(uint16_t socks_port, const std::string& server_host, uint16_t server_port,
                               const std::string& uuid, int alter_id, const std::string& security) {
  json user = {{"id", uuid}, {"alterId", alter_id}, {"security", security}};
  json vnext = {{"address", server_host}, {"port", server_port}, {"users", json::array({user})}};
  return {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", json::array({{{"listen", "127.0.0.1"},
                                 {"port", socks_port},
                                 {"protocol", "socks"},
                                 {"settings", {{"auth", "noauth"}, {"udp", false}}}}})},
      {"outbounds", json::array({{{"protocol", "vmess"}, {"settings", {{"vnext", json::array({vnext})}}}}})},
  };
}

std::unique_ptr<V2Ray> V2Ray::start(const json& config, const std::vector<uint16_t>& wait_ports,
                                    const std::map<std::string, std::string>& env) {
  if (!v2ray_available()) throw std::runtime_error(std::string("v2ray: ") + kV2RayPath + " is not installed");
  std::unique_ptr<V2Ray> v(new V2Ray());
  std::string path = v->dir_.file("config.json");
  {
    std::ofstream f(path);
    f << config.dump(2);
    if (!f) throw std::runtime_error("v2ray: cannot write " + path);
  }
  v->proc_ = Process::start({kV2RayPath, "-config", path}, env);
  v->pid_ = v->proc_.pid();
  for (uint16_t port : wait_ports) {
    if (!wait_for_port(port, std::chrono::seconds(15)) || !v->proc_.running()) {
      std::string out = v->proc_.output();
      v->stop();
      throw std::runtime_error("v2ray did not start listening on port " + std::to_string(port) + ":\n" + out);
    }
  }
  return v;
}

int V2Ray::stop() { return proc_.stop(15, std::chrono::seconds(5)); }

V2Ray::~V2Ray() { stop(); }

}  // namespace varkel::testing
