/*
 * Drives `mcp_local_post` with headers and bodies built in memory and checks the status, the body
 * and the effect of each kind of token. The fixture holds a test application and a fixed
 * application token; its helpers stack up from raw text, through a JSON body with valid guard
 * headers, to a parsed answer that must have status 200. The last tests register runs, whose
 * tokens work only as long as their guards live.
 */
#include "mcp/local_mcp_post.h"

#include <gtest/gtest.h>

#include "mcp/run_tokens.h"
#include "storage/schedules_store.h"
#include "storage/settings_store.h"
#include "support/test_core.h"

namespace {
const std::string kAppToken = "app-token-for-tests";

// `t` must be declared before `state`, which is initialised from its core.
struct PostFixture : testing::Test {
  TestCore t;
  LocalMcpState state{t.core, std::make_shared<const std::string>(kAppToken)};

  // Takes the headers and the body untouched, for the tests that need a bad header or text that is
  // not JSON.
  HttpAnswer post(std::string_view body, HeaderList headers) { return mcp_local_post(state, headers, body); }
  HttpAnswer post_as(const std::string& token, const Json& body) {
    return post(json_dump(body), {{"Host", "127.0.0.1:4000"}, {"Authorization", "Bearer " + token}});
  }
  // For calls that must be answered: anything but 200 is reported here with its body. JSON-RPC
  // errors also come with 200, so callers look for "error" themselves.
  Json rpc(const std::string& token, const Json& body) {
    HttpAnswer answer = post_as(token, body);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return Json::parse(answer.body);
  }
};

// Null parameters are left out of the message, so the same helper builds requests that lack
// "params" altogether.
Json request(int id, std::string method, Json params = nullptr) {
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

std::vector<std::string> tool_names(const Json& list) {
  std::vector<std::string> names;
  for (const Json& tool : list.at("result").at("tools")) names.push_back(tool.at("name"));
  return names;
}
}  // namespace

TEST_F(PostFixture, GuardsAdmitOnlyLoopbackHostsAndTheBearerToken) {
  // Ping needs no parameters and runs no tool, so the status depends on the guards alone.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    HeaderList headers;
    // Each refused row breaks one guard and leaves the others satisfied, so a 401 can be traced to
    // a single check. The row with an empty Origin shows that its presence is enough, and the one
    // with 127.0.0.1.example.com that the host is compared whole, not by its beginning.
    unsigned status;
  } cases[] = {
      {{{"host", "127.0.0.1:8080"}, {"authorization", "Bearer " + kAppToken}}, 200},
      {{{"Host", "localhost"}, {"Authorization", "Bearer    " + kAppToken + "  "}}, 200},
      {{{"host", "localhost:1"}, {"authorization", "Bearer " + kAppToken}}, 200},
      {{{"host", "127.0.0.1"}, {"authorization", "Bearer " + kAppToken}, {"Origin", ""}}, 401},
      {{{"host", "LOCALHOST"}, {"authorization", "Bearer " + kAppToken}}, 401},
      {{{"host", "[::1]:80"}, {"authorization", "Bearer " + kAppToken}}, 401},
      {{{"host", "127.0.0.1.example.com"}, {"authorization", "Bearer " + kAppToken}}, 401},
      {{{"authorization", "Bearer " + kAppToken}}, 401},
      // The scheme's name in any case, as HTTP defines it; it still needs its blank and a right token.
      {{{"host", "127.0.0.1"}, {"authorization", "bearer " + kAppToken}}, 200},
      {{{"host", "127.0.0.1"}, {"authorization", "BEARER " + kAppToken}}, 200},
      {{{"host", "127.0.0.1"}, {"authorization", "bEaReR " + kAppToken}}, 200},
      {{{"host", "127.0.0.1"}, {"authorization", "bearer" + kAppToken}}, 401},
      {{{"host", "127.0.0.1"}, {"authorization", "Basic " + kAppToken}}, 401},
      {{{"host", "127.0.0.1"}, {"authorization", "bearer"}}, 401},
      {{{"host", "127.0.0.1"}, {"authorization", "Bearer wrong"}}, 401},
      {{{"host", "127.0.0.1"}}, 401},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = post(ping, c.headers);
    EXPECT_EQ(answer.status, c.status) << json_dump(Json(c.headers));
    // Every refusal looks the same, so the caller cannot tell which guard stopped it.
    if (c.status == 401) {
      EXPECT_EQ(answer.body, "");
      EXPECT_EQ(answer.headers, (HeaderList{{"WWW-Authenticate", "Bearer"}})) << "a refusal names the scheme it takes";
    }
  }
}

TEST_F(PostFixture, TransportAnswersParseErrorsNotificationsAndBatches) {
  // An empty body with good headers passes the guards and then fails to parse, hence 400 and not
  // 401.
  HttpAnswer empty = post("", {{"host", "127.0.0.1"}, {"authorization", "Bearer " + kAppToken}});
  EXPECT_EQ(empty.status, 400u);
  // The keys come out sorted, which makes a comparison of the whole text possible.
  EXPECT_EQ(empty.body, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  // An id or arguments nested ten thousand deep are refused as unparseable, before anything walks them.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // The nesting is placed once in the id, which would be echoed, and once in the arguments, which
  // would be handed to a tool.
  for (const std::string& body :
       {R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory","arguments":{"a":)" + deep + "}}}"}) {
    HttpAnswer refused = post(body, {{"host", "127.0.0.1"}, {"authorization", "Bearer " + kAppToken}});
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, empty.body);
  }

  // An empty batch, a tool call without an id and a bare number each have nothing to answer. The
  // second shows that a call sent as a notification is accepted without an answer or an error.
  for (const Json& quiet : {Json::array(), Json{{"jsonrpc", "2.0"}, {"method", "tools/call"}}, Json(5)}) {
    HttpAnswer answer = post_as(kAppToken, quiet);
    EXPECT_EQ(answer.status, 202u) << json_dump(quiet);
    EXPECT_EQ(answer.body, "");
  }

  // Three elements give two answers, since the middle one has no id; the ids show that the order
  // is kept.
  Json batch = Json::array({request(1, "ping"), Json{{"method", "notifications/initialized"}}, request(2, "ping")});
  Json answers = rpc(kAppToken, batch);
  // Stops the test here on a wrong count, because the lines below index into the array.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].at("id"), 1);
  EXPECT_EQ(answers[1].at("id"), 2);
}

TEST_F(PostFixture, MethodsAnswerAsJsonRpc) {
  // A null id is still an id, so this is answered where a message without the key would not be.
  HttpAnswer ping = post_as(kAppToken, Json{{"id", nullptr}, {"method", "ping"}});
  EXPECT_EQ(ping.body, R"({"id":null,"jsonrpc":"2.0","result":{}})");

  // The version asked for comes back as given; the request after it names none and gets the
  // server's default.
  EXPECT_EQ(rpc(kAppToken, request(1, "initialize", {{"protocolVersion", "2024-11-05"}}))["result"]["protocolVersion"],
            "2024-11-05");
  Json init = rpc(kAppToken, request(1, "initialize"))["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["serverInfo"], (Json{{"name", "kestrova-agent"}, {"version", "0.1.2"}}));

  // The codes separate an unknown method (-32601) from a tool that cannot be called (-32602).
  // read_file is a known tool and so gets a different text than mcp__x__y, and a call without a
  // name leaves the name blank in the message.
  struct Case {
    Json message;
    int code;
    std::string text;
  } errors[] = {
      {request(3, "PING"), -32601, "Method not found: PING"},
      {request(3, "tools/call"), -32602, "Unknown tool "},
      {request(3, "tools/call", {{"name", "read_file"}, {"arguments", {{"path", "/etc/hostname"}}}}), -32602,
       "read_file is only available inside a Corvane run"},
      {request(3, "tools/call", {{"name", "mcp__x__y"}}), -32602, "Unknown tool mcp__x__y"},
  };
  for (const Case& c : errors) {
    Json answer = rpc(kAppToken, c.message);
    EXPECT_EQ(answer["error"], (Json{{"code", c.code}, {"message", c.text}})) << json_dump(c.message);
  }

  // Without a run only the agent tools are listed, and the comparison fixes their order too.
  EXPECT_EQ(tool_names(rpc(kAppToken, request(4, "tools/list"))),
            (std::vector<std::string>{"memory", "skill_view", "skill_save", "session_search", "schedule_create",
                                      "schedule_list", "schedule_delete", "send_message"}));
  Json memory = rpc(kAppToken, request(5, "tools/call", {{"name", "memory"}, {"arguments", {{"action", "list"}}}}));
  EXPECT_EQ(memory["result"]["isError"], false);
  EXPECT_EQ(memory["result"]["content"][0]["type"], "text");
}

TEST_F(PostFixture, RunTokenServesInsideItsRunUntilReleased) {
  AppConfig settings = *config_load(*t.core->db);
  // "browser" names a whole category: disabling it must remove browser_open from the run's list
  // below.
  settings.tools.disabled = {"browser"};
  // Saved to the database that tools/list reads its settings from, so this has to come before the
  // first request.
  ASSERT_TRUE(config_save(*t.core->db, settings));

  TempDir work;
  RunContext ctx;
  ctx.session_id = "s-1";
  ctx.workdir = work.path().string();
  // An unattended run has nobody to ask, which is what makes the schedule call below fail.
  ctx.interactive = false;
  std::string token;
  {
    // The token is valid while this guard lives, so the inner block marks the length of the run.
    auto guard = run_token_register(ctx);
    ASSERT_TRUE(guard);
    // Copied out because it is used again after the guard is gone.
    token = guard->token();
    std::vector<std::string> names = tool_names(rpc(token, request(1, "tools/list")));
    EXPECT_EQ(std::count(names.begin(), names.end(), "read_file"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "browser_open"), 0);
    EXPECT_EQ(names.back(), "send_message");

    // Inside a run, schedules ask the run's approval: this run is unattended, so nothing is created.
    Json create = rpc(token, request(2, "tools/call", {{"name", "schedule_create"},
                                                       {"arguments", {{"name", "n"}, {"prompt", "p"},
                                                                      {"kind", "interval"}, {"interval_min", 30}}}}));
    // The refused approval arrives as a tool result with `isError`, not as a JSON-RPC error, so
    // the model can read the reason.
    EXPECT_EQ(create["result"]["isError"], true);
    EXPECT_EQ(create["result"]["content"][0]["text"],
              "This action needs approval, and this run is unattended. Skip it and report what you would have done.");
    // Looks in the store itself, since an error text alone would not prove that no schedule was
    // written.
    EXPECT_TRUE(db_schedules_list(*t.core->db)->empty());
  }
  // Uses `post_as` because `rpc` would report the expected 401 as a failure. The application token
  // still works, so only the run's own token has ended.
  EXPECT_EQ(post_as(token, request(1, "ping")).status, 401u);
  EXPECT_EQ(post_as(kAppToken, request(1, "ping")).status, 200u);
}

TEST(RunTokens, TwoRunsSeeTheirOwnContext) {
  RunContext a, b;
  a.session_id = "a";
  b.session_id = "b";
  // Both guards are alive at once, so a registry that kept only the latest run would fail the
  // lookup of the first.
  auto guard_a = run_token_register(a);
  auto guard_b = run_token_register(b);
  ASSERT_TRUE(guard_a && guard_b);
  EXPECT_NE(guard_a->token(), guard_b->token());
  EXPECT_EQ(run_token_lookup(guard_a->token())->session_id, "a");
  EXPECT_EQ(run_token_lookup(guard_b->token())->session_id, "b");
  // An empty token must find no run, even while two are registered.
  EXPECT_FALSE(run_token_lookup(""));
}
