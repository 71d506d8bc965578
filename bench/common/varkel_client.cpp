#include "bench/common/varkel_client.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "lib/base/http_client.h"
#include "lib/base/json.h"

namespace varkel::bench {

namespace vt = varkel::testing;

namespace {

HttpClientOptions http_options() {
  HttpClientOptions o;
  o.timeout = std::chrono::seconds(30);
  o.proxy = HttpClientOptions::Proxy::kNone;
  return o;
}

}  // namespace

VarkelClient::VarkelClient(const ClientSetup& setup) {
  for (const char* prog : {"varkel-client", "varkel-lab"}) {
    if (!std::filesystem::exists(vt::bin_path(prog))) throw std::runtime_error(std::string(prog) + " is not built");
  }
  uint16_t broker_port = vt::free_port();
  std::vector<std::string> broker = {vt::bin_path("varkel-lab"), "broker", "--listen",
                                     "127.0.0.1:" + std::to_string(broker_port)};
  broker.insert(broker.end(), {"--key-file", setup.key_file.empty() ? home_.file("broker.key") : setup.key_file});
  if (!setup.nodes_json.empty()) {
    std::ofstream(home_.file("nodes.json")) << setup.nodes_json;
    broker.insert(broker.end(), {"--nodes", home_.file("nodes.json")});
  }
  for (const auto& b : setup.bridges) broker.insert(broker.end(), {"--bridge", b});
  broker_ = vt::Process::start(broker);
  if (!vt::wait_for_port(broker_port)) throw std::runtime_error("lab broker did not start: " + broker_.output());

  control_port_ = vt::free_port();
  socks_port_ = vt::free_port();
  // Every outside service points at a port where nothing answers.
  std::map<std::string, std::string> env = {
      {"XDG_CONFIG_HOME", home_.path()},
      {"GSETTINGS_BACKEND", "keyfile"},
      {"VARKEL_DEFAULT_API_URL", "http://127.0.0.1:9/api"},
      {"VARKEL_DEFAULT_CONFIG_URL", "http://127.0.0.1:9/api/config"},
      {"VARKEL_RULES_DOMAIN_URLS", "http://127.0.0.1:9/d"},
      {"VARKEL_RULES_IP_URLS", "http://127.0.0.1:9/i"},
      {"VARKEL_LAMBDA_ENDPOINT", "http://127.0.0.1:9"},
      {"VARKEL_IP_ECHO_HOST", "127.0.0.1"},
  };
  std::string cfg_path = home_.path() + "/Varkel/varkel-client.json";
  vt::Process gen = vt::Process::start({vt::bin_path("varkel-client"), "-generate-config"}, env);
  if (gen.wait() != 0) throw std::runtime_error("varkel-client -generate-config: " + gen.output());
  auto cfg = ordered_json::parse(vt::read_file_text(cfg_path));
  cfg["broker_url"] = "http://127.0.0.1:" + std::to_string(broker_port);
  cfg["control_addr"] = "127.0.0.1:" + std::to_string(control_port_);
  cfg["socks_addr"] = "127.0.0.1:" + std::to_string(socks_port_);
  cfg["http_addr"] = "127.0.0.1:" + std::to_string(vt::free_port());
  std::ofstream(cfg_path) << cfg.dump(2);
  client_ = vt::Process::start({vt::bin_path("varkel-client")}, env);
  if (!vt::wait_for_port(control_port_, std::chrono::seconds(20))) {
    throw std::runtime_error("varkel-client did not start: " + client_.output());
  }
  // What the page does: pick the node (or none), then connect.
  if (setup.node.empty()) {
    post("/v1/select_node", R"({"id":""})", "\"selected\":\"\"");
  } else {
    post("/v1/select_node", json{{"id", setup.node}}.dump(), "\"selected\":\"" + setup.node + "\"");
  }
  post("/v1/connect", "", "\"ok\":true");
  if (setup.udp) post("/v1/set_mode", R"({"udp":true})", "\"ok\":true");
}

VarkelClient::~VarkelClient() {
  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(control_port_) + "/v1/quit";
  (void)vt::http_request(req, http_options());
  client_.wait(std::chrono::seconds(10));
}

void VarkelClient::post(const std::string& path, const std::string& body, const std::string& want) {
  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  req.body = body;
  auto r = vt::http_request(req, http_options());
  if (!r.ok()) throw std::runtime_error(path + ": " + r.error().text());
  if (r->body.find(want) == std::string::npos) throw std::runtime_error(path + " answered " + r->body);
}

}  // namespace varkel::bench
