// Every reader of a document from outside the process refuses one nested deeper than 128 levels
// with the failure it gives any other undecodable document, and still reads one at the bound: the
// settings file, the API cache record, the backend's envelope, the race's configuration
// document, broker answers and broker records.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/account/acct_client.h"
#include "core/apibase/api_cache.h"
#include "core/apibase/urls.h"
#include "core/config/config.h"
#include "lib/base/json.h"
#include "lib/jrpc/jrpc.h"
#include "lib/protocol/protocol.h"

namespace varkel::account {
namespace {

// A JSON object whose member "x" holds `levels` arrays inside one another, so the document
// is levels + 1 deep; `members` go before it.
std::string withDeepMember(const std::string& members, std::size_t levels) {
  return "{" + members + R"(,"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(OutsideJson, EachReaderRefusesADocumentNestedTooDeeply) {
  struct Case {
    const char* reader;
    std::string members;
    // The reader's error for the text, or "" when it decoded it.
    std::function<std::string(const std::string&)> read;
    std::string refusal;
  };
  const Case cases[] = {
      {"settings file", R"("uid":7,"secret":"s")",
       [](const std::string& t) {
         auto c = decodeConfig(t, config::Config{});
         return c.ok() ? std::string() : c.error().text();
       },
       "json: nesting deeper than 128 levels"},
      {"legacy keys of the settings file", R"("api_token":"t")",
       [](const std::string& t) {
         return config::decodeLegacyKeys(t).APIToken == "t" ? std::string() : "no legacy key";
       },
       "no legacy key"},
      {"API cache record", R"("url":"https://h.example/api")",
       [](const std::string& t) {
         auto c = apibase::decodeAPICache(t);
         return c.ok() ? std::string() : c.error().text();
       },
       "decode api cache: nesting deeper than 128 levels"},
      {"backend envelope", R"("code":200,"msg":"ok")",
       [](const std::string& t) {
         auto e = account::decodeEnvelope(t);
         return e.ok() ? std::string() : e.error().text();
       },
       "bad backend response: "},
      {"configuration document of the race", R"("api":"https://h.example/api")",
       [](const std::string& t) { return apibase::parseFirstAPI(t) ? std::string() : "no api"; }, "no api"},
      {"broker answer", R"("id":1,"result":{})",
       [](const std::string& t) {
         auto r = jrpc::decodeResponse(t);
         return r.ok() ? std::string() : r.error().text();
       },
       "json: nesting deeper than 128 levels"},
      {"broker record", R"("bridges":[])",
       [](const std::string& t) {
         protocol::RouteResponse routes;
         Error err = protocol::unmarshalText(t, routes);
         return err.ok() ? std::string() : err.text();
       },
       "json: nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    EXPECT_EQ(c.read(withDeepMember(c.members, 127)), "") << "at the bound";
    std::string refused = c.read(withDeepMember(c.members, 128));
    EXPECT_TRUE(refused.starts_with(c.refusal)) << refused;
    // A depth that would have crashed a recursive walk of the value.
    refused = c.read(withDeepMember(c.members, 200000));
    EXPECT_TRUE(refused.starts_with(c.refusal)) << refused.substr(0, 200);
  }
}

}  // namespace
}  // namespace varkel::account
