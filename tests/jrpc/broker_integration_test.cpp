// The real varkel-lab broker on loopback, driven through the JSON-RPC client.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/http_client.h"
#include "lib/jrpc/jrpc.h"
#include "lib/protocol/protocol.h"
#include "tests/support/support.h"
#include "tools/lab/lab.h"

using namespace varkel;
namespace vt = varkel::testing;

namespace {

// Binary mode keeps the bytes exactly as given, and an existing file is replaced. The stream
// closes when the function returns, so a broker started afterwards reads the complete text.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Returns the whole file as bytes. A file that can't be opened yields an empty string, not an
// error.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A broker process on a free loopback port.
struct Broker {
  uint16_t port = 0;
  vt::Process proc;

  // Puts the caller's options after the fixed listen address and returns once the port answers. If
  // it never does, the failure is recorded with the process output and the Broker is still
  // returned, so the test goes on and its next call fails as well.
  static Broker start(std::vector<std::string> args) {
    Broker b;
    b.port = vt::free_port();
    std::vector<std::string> argv{vt::bin_path("varkel-lab"), "broker", "--listen",
                                  "127.0.0.1:" + std::to_string(b.port)};
    argv.insert(argv.end(), args.begin(), args.end());
    b.proc = vt::Process::start(argv);
    // ADD_FAILURE is used because the fatal ASSERT macros only work in functions that return void.
    if (!vt::wait_for_port(b.port)) ADD_FAILURE() << "broker did not listen:\n" << b.proc.output();
    return b;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Serves both as the node file given to the broker and as the answer expected back. The first node
// sets country, uuid and extra. The second leaves those out but has an IPv6 address and a filled
// signature, so between them the optional fields are tried set and unset.
std::vector<protocol::NodeDescriptor> sample_nodes() {
  protocol::NodeDescriptor a;
  a.id = "n1";
  a.name = "Node 1";
  a.protocol = "vmess";
  a.address = "127.0.0.1";
  a.port = 10086;
  a.country = "JP";
  a.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  a.extra = json{{"alterID", 0}, {"security", "auto"}};
  protocol::NodeDescriptor b;
  b.id = "n2";
  b.name = "Node 2";
  b.protocol = "vmess";
  b.address = "::1";
  b.port = 10087;
  // Non-zero bytes, so that a signature dropped between the file and the answer shows up in the
  // comparison.
  b.sig.fill(7);
  return {a, b};
}

// Blocks until the call is done, so the client and the out record only need to live as long as
// this function call. An Error that tests false means success.
Error get_routes(const std::string& url, const protocol::Token& token, protocol::RouteResponse* out) {
  jrpc::Client client(url);
  return vt::run_task(client.Call("v1.get_routes", protocol::GetRoutesRequest{token}, out));
}

}  // namespace

TEST(LabBroker, RegisterAuthenticateRoutesNodes) {
  vt::TempDir dir;
  std::string key = dir.file("broker.key");
  write_text(dir.file("nodes.json"), *protocol::marshal(sample_nodes()));
  Broker broker =
      Broker::start({"--state", dir.file("state.json"), "--key-file", key, "--exit-host", "exit-a", "--bridge",
                     "first=127.0.0.1:9001", "--bridge=second=[::1]:9002", "--nodes", dir.file("nodes.json")});

  protocol::RegisterResponse user, other;
  ASSERT_FALSE(vt::run_task(jrpc::Client(broker.url()).Call("v1.register_user", jrpc::kNoParams, &user)));
  ASSERT_FALSE(vt::run_task(jrpc::Client(broker.url()).Call("v1.register_user", jrpc::kNoParams, &other)));
  EXPECT_NE(user.uid, 0u);
  EXPECT_NE(user.uid, other.uid);
  EXPECT_EQ(user.secret.size(), 64u);
  EXPECT_NE(user.secret, other.secret);

  protocol::AuthResponse auth;
  int64_t before = lab::unix_now();
  Error err = vt::run_task(
      jrpc::Client(broker.url()).Call("v1.authenticate", protocol::AuthRequest{user.uid, user.secret}, &auth));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(auth.token.uid, user.uid);
  EXPECT_GE(auth.token.exp, before + 3600);
  EXPECT_LE(auth.token.exp, lab::unix_now() + 3600);

  // The token is what the lab exit will admit: signed by the key in the shared key file.
  auto verifier = lab::TokenVerifier::from_key_file(key);
  ASSERT_TRUE(verifier.ok()) << verifier.error().text();
  EXPECT_TRUE(lab::lab_token_valid(*verifier, auth.token, lab::unix_now()));
  auto admitted =
      lab::admit_route(*verifier, protocol::ExitRoute{"exit-a", auth.token}.EncodeTarget(), lab::unix_now());
  ASSERT_TRUE(admitted.ok()) << admitted.error().text();
  EXPECT_EQ(admitted->hostname, "exit-a");

  protocol::RouteResponse routes;
  err = get_routes(broker.url(), auth.token, &routes);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(routes.exit.hostname, "exit-a");
  ASSERT_EQ(routes.bridges.size(), 2u);
  EXPECT_EQ(routes.bridges[0], (protocol::BridgeDescriptor{"first", "127.0.0.1:9001", ""}));
  EXPECT_EQ(routes.bridges[1], (protocol::BridgeDescriptor{"second", "[::1]:9002", ""}));

  protocol::GetNodesResponse nodes;
  err = vt::run_task(jrpc::Client(broker.url()).Call("v1.get_nodes", protocol::GetNodesRequest{auth.token}, &nodes));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(nodes.nodes, sample_nodes());

  // The probe the status snapshot makes.
  HttpRequest info;
  info.url = broker.url() + "/v1/info";
  auto answer = vt::http_request(info);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);

  EXPECT_EQ(broker.proc.stop(SIGTERM), 0) << broker.proc.output();
  // Secrets are never written or logged in the clear.
  EXPECT_EQ(read_text(dir.file("state.json")).find(user.secret), std::string::npos);
  EXPECT_EQ(broker.proc.output().find(user.secret), std::string::npos);
}

TEST(LabBroker, RefusedCredentialsAndTokens) {
  vt::TempDir dir;
  std::string key = dir.file("broker.key");
  Broker broker = Broker::start({"--key-file", key, "--bridge", "b=127.0.0.1:9001"});
  protocol::RegisterResponse user;
  ASSERT_FALSE(vt::run_task(jrpc::Client(broker.url()).Call("v1.register_user", jrpc::kNoParams, &user)));

  protocol::AuthResponse auth;
  Error err =
      vt::run_task(jrpc::Client(broker.url()).Call("v1.authenticate", protocol::AuthRequest{user.uid, "wrong"}, &auth));
  EXPECT_EQ(err.text(), "authentication failed: unknown uid or wrong secret");
  err = vt::run_task(
      jrpc::Client(broker.url()).Call("v1.authenticate", protocol::AuthRequest{user.uid + 100, user.secret}, &auth));
  EXPECT_EQ(err.text(), "authentication failed: unknown uid or wrong secret");

  // Tokens made with the broker's own key (shared through the key file), then spoiled.
  auto signer = lab::TokenSigner::load_or_create(key);
  ASSERT_TRUE(signer.ok()) << signer.error().text();
  auto signed_token = [&](uint64_t uid, int64_t exp) {
    protocol::Token t{uid, exp, "test", {}};
    t.sig = signer->sign(t);
    return t;
  };
  protocol::Token expired = signed_token(user.uid, lab::unix_now() - 10);
  protocol::Token tampered = signed_token(user.uid, lab::unix_now() + 600);
  tampered.exp += 1;
  protocol::Token foreign = signed_token(user.uid, lab::unix_now() + 600);
  foreign.sig = lab::TokenSigner::generate().sign(foreign);

  struct Case {
    const char* name;
    protocol::Token token;
    const char* want;
  } cases[] = {
      {"expired", expired, "token expired"},
      {"tampered", tampered, "invalid token"},
      {"signed by another key", foreign, "invalid token"},
      {"zero token", protocol::Token{}, "invalid token"},
      {"unknown user", signed_token(user.uid + 100, lab::unix_now() + 600), "invalid token: unknown user"},
  };
  for (const auto& c : cases) {
    protocol::RouteResponse routes;
    EXPECT_EQ(get_routes(broker.url(), c.token, &routes).text(), c.want) << c.name;
    protocol::GetNodesResponse nodes;
    err = vt::run_task(jrpc::Client(broker.url()).Call("v1.get_nodes", protocol::GetNodesRequest{c.token}, &nodes));
    EXPECT_EQ(err.text(), c.want) << c.name;
  }
  // The exit's admission refuses the same tokens, and payloads that are not routes.
  auto verifier = lab::TokenVerifier::from_public_hex(signer->public_key_hex());
  ASSERT_TRUE(verifier.ok());
  EXPECT_EQ(
      lab::admit_route(*verifier, protocol::ExitRoute{"e", expired}.EncodeTarget(), lab::unix_now()).error().text(),
      "exit: token expired");
  EXPECT_EQ(
      lab::admit_route(*verifier, protocol::ExitRoute{"e", foreign}.EncodeTarget(), lab::unix_now()).error().text(),
      "exit: invalid token");
  EXPECT_FALSE(lab::admit_route(*verifier, "example.org:443", lab::unix_now()).ok());
  EXPECT_FALSE(lab::TokenVerifier::from_public_hex("abcd").ok());

  // A valid one still passes.
  protocol::RouteResponse routes;
  EXPECT_FALSE(get_routes(broker.url(), signed_token(user.uid, lab::unix_now() + 600), &routes));

  // Malformed calls get JSON-RPC errors and the broker keeps serving.
  json raw;
  EXPECT_EQ(vt::run_task(jrpc::Client(broker.url()).Call("v1.nope", jrpc::kNoParams, &raw)).text(),
            "unknown method \"v1.nope\"");
  EXPECT_TRUE(vt::run_task(jrpc::Client(broker.url()).Call("v1.get_routes", json{{"token", "x"}}, &raw))
                  .text()
                  .starts_with("invalid params: json: cannot unmarshal string"));
  HttpRequest post;
  post.method = "POST";
  post.url = broker.url();
  post.body = "{not json";
  auto answer = vt::http_request(post);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 200);
  auto resp = jrpc::decodeResponse(answer->body);
  ASSERT_TRUE(resp.ok());
  ASSERT_TRUE(resp->error.has_value());
  EXPECT_TRUE(resp->error->starts_with("parse error: ")) << *resp->error;
  // Bodies over the cap are refused before they are read.
  post.body = std::string(1 << 20, ' ');
  answer = vt::http_request(post);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 413);

  EXPECT_TRUE(broker.proc.running());
  EXPECT_EQ(broker.proc.stop(SIGINT), 0) << broker.proc.output();
}

TEST(LabBroker, TokensLiveForTheConfiguredTime) {
  // With no lifetime at all a token is already expired when it is checked.
  Broker broker = Broker::start({"--token-ttl", "0"});
  protocol::RegisterResponse user;
  ASSERT_FALSE(vt::run_task(jrpc::Client(broker.url()).Call("v1.register_user", jrpc::kNoParams, &user)));
  protocol::AuthResponse auth;
  ASSERT_FALSE(vt::run_task(
      jrpc::Client(broker.url()).Call("v1.authenticate", protocol::AuthRequest{user.uid, user.secret}, &auth)));
  protocol::GetNodesResponse nodes;
  Error err =
      vt::run_task(jrpc::Client(broker.url()).Call("v1.get_nodes", protocol::GetNodesRequest{auth.token}, &nodes));
  EXPECT_EQ(err.text(), "token expired");
}

TEST(LabBroker, UsersSurviveARestartThroughTheStateFile) {
  vt::TempDir dir;
  std::string state = dir.file("state.json");
  protocol::RegisterResponse user;
  {
    Broker broker = Broker::start({"--state", state});
    ASSERT_FALSE(vt::run_task(jrpc::Client(broker.url()).Call("v1.register_user", jrpc::kNoParams, &user)));
    EXPECT_EQ(broker.proc.stop(SIGTERM), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Broker broker = Broker::start({"--state", state});
  protocol::AuthResponse auth;
  Error err = vt::run_task(
      jrpc::Client(broker.url()).Call("v1.authenticate", protocol::AuthRequest{user.uid, user.secret}, &auth));
  EXPECT_FALSE(err) << err.text();
  protocol::RegisterResponse next;
  ASSERT_FALSE(vt::run_task(jrpc::Client(broker.url()).Call("v1.register_user", jrpc::kNoParams, &next)));
  EXPECT_NE(next.uid, user.uid);
  // Only the state file itself is left: no temporary files beside it.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"state.json"});
}

// Checks that a broker that can't start says why and exits by itself: status 1 for a file it can't
// use, 2 for a bad command line.
TEST(LabBroker, BadStartFilesStopTheStartAndStayUntouched) {
  vt::TempDir dir;
  write_text(dir.file("state.json"), "{\"next_uid\": 1, \"users\": [");
  write_text(dir.file("nodes.json"), R"([{"id":"n1","port":"x"}])");
  struct Case {
    std::vector<std::string> args;
    int want_status;
    const char* want_output;
  } cases[] = {
      {{"--state", dir.file("state.json")}, 1, "state file"},
      {{"--nodes", dir.file("nodes.json")}, 1, "cannot unmarshal string into field NodeDescriptor.port"},
      {{"--nodes", dir.file("absent.json")}, 1, "no such file"},
      {{"--token-ttl", "-1"}, 2, "--token-ttl"},
      {{"--bridge", "noaddress"}, 2, "--bridge"},
      {{"--listen", "127.0.0.1"}, 2, "--listen"},
      {{"--frobnicate"}, 2, "unknown argument"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{vt::bin_path("varkel-lab"), "broker", "--listen",
                                  "127.0.0.1:" + std::to_string(vt::free_port())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    vt::Process p = vt::Process::start(argv);
    // Broker::start would wait for a port that never opens, so these processes are started
    // directly and awaited until they exit.
    EXPECT_EQ(p.wait(), c.want_status) << c.args[0];
    EXPECT_NE(p.output().find(c.want_output), std::string::npos) << p.output();
  }
  // The cut-off state file must be unchanged byte for byte, so that a failed start doesn't destroy
  // what could still be recovered from it.
  EXPECT_EQ(read_text(dir.file("state.json")), "{\"next_uid\": 1, \"users\": [");
}
