#include "mcp_client/mcp_http.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <clocale>
#include <thread>
#include <cstdlib>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/fake_http_server.h"
#include "support/temp_dir.h"

TEST(McpHttpAnswer, ReadsStatusStreamAndJsonRpcShapes) {
  struct Case {
    int status;
    const char* type;
    std::string body;
    const char* result;  // the result as JSON text, or null when an error is expected
    const char* error;
  };
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})";
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})";
  const Case cases[] = {
      {200, "application/json", answer, R"({"ok":true})", nullptr},
      {402, "application/json", answer, nullptr, "Not enough Kestrova credits"},
      {401, "text/plain", "nope", nullptr, "UNAUTHORIZED"},
      {500, "application/json", R"({"error":{"code":-1,"message":"boom"}})", nullptr, "boom"},
      {500, "text/html", "<html>oops</html>", nullptr, "MCP server returned HTTP 500"},
      {307, "application/json", answer, nullptr, "MCP server returned HTTP 307"},
      {200, "text/event-stream", "event: message\ndata: " + progress + "\n\ndata: " + answer + "\n\n", R"({"ok":true})", nullptr},
      // The answer is the event with the request's id, whatever comes after it or before it.
      {200, "text/event-stream", "data: " + answer + "\n\ndata: " + progress + "\n\n", R"({"ok":true})", nullptr},
      {200, "text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"late\"}\n\ndata: " + answer + "\n\ndata: " + progress + "\n\n",
       R"({"ok":true})", nullptr},
      {200, "text/event-stream", "data: " + answer + "\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"late\"}\n\n", R"({"ok":true})", nullptr},
      {200, "text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"late\"}\n\n", nullptr,
       "The MCP server ended the stream without an answer"},
      {200, "text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":2}\n\n", "2", nullptr},
      // A JSON body may be a batch: its entry with the request's id answers.
      {200, "application/json", "[" + answer + "]", R"({"ok":true})", nullptr},
      {200, "application/json", "[" + progress + ",{\"id\":7,\"result\":0}," + answer + "]", R"({"ok":true})", nullptr},
      {200, "application/json", "[" + progress + "]", nullptr, "MCP response without result"},
      {200, "application/json", "[]", nullptr, "MCP response without result"},
      {200, "text/event-stream; charset=utf-8", "data: {\"id\":1,\r\ndata: \"result\":3}\r\n", "3", nullptr},
      // A stream that ends before anything answers says so, whatever else it carried.
      {200, "text/event-stream", ": comment only\n\n", nullptr, "The MCP server ended the stream without an answer"},
      {200, "text/event-stream", "", nullptr, "The MCP server ended the stream without an answer"},
      {200, "text/event-stream", "data: " + progress + "\n\n", nullptr, "The MCP server ended the stream without an answer"},
      // A request of the server's own is no answer, even with the id of the client's request.
      {200, "text/event-stream", "data: " + answer + "\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n\n",
       R"({"ok":true})", nullptr},
      {200, "text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"roots/list\"}\n\n", nullptr,
       "The MCP server ended the stream without an answer"},
      // One JSON text cut inside a string over data lines: joined as it was cut, all leading blanks gone.
      {200, "text/event-stream", "data: {\"id\":1,\"result\":{\"text\":\"hel\ndata:   lo\r\ndata:\t wor\ndata:ld\"}}\n\n",
       R"({"text":"helloworld"})", nullptr},
      // A line of blanks ends an event as an empty line does.
      {200, "text/event-stream", "data: " + progress + "\n \t\ndata: " + answer + "\n", R"({"ok":true})", nullptr},
      // A lone carriage return ends no line.
      {200, "text/event-stream", "data: {\"id\":1,\r\"result\":5}\n\n", "5", nullptr},
      // Only "data:" at the start of a line carries data.
      {200, "text/event-stream", "data: " + answer + "\n\n data: " + progress + "\nDATA: " + progress + "\n\n",
       R"({"ok":true})", nullptr},
      {200, "application/json", R"({"error":{"code":1}})", nullptr, "MCP error"},
      {200, "application/json", R"({"error":{"message":""}})", nullptr, ""},
      {200, "application/json", R"({"error":"text"})", nullptr, "MCP error"},
      {200, "application/json", R"({"id":1})", nullptr, "MCP response without result"},
      {200, "application/json", R"({"result":null})", "null", nullptr},
      {202, "", "", nullptr, "MCP server returned HTTP 202"},
  };
  for (const Case& c : cases) {
    auto got = mcp_http_answer_read(c.status, c.type, c.body, 1);
    if (c.result) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message;
      EXPECT_EQ(*got, Json::parse(c.result)) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().message, c.error) << c.body;
    }
  }
}

// The revision the server chose is kept when the client speaks it; any other ends the connection.
TEST(McpHttpAnswer, ProtocolRevisionOfTheInitializeResult) {
  const std::string refused = "The MCP server speaks protocol version {}, which this client does not (it speaks "
                              "2025-06-18, 2025-03-26, 2024-11-05)";
  struct Case {
    const char* result;
    const char* version;  // null when refused
    std::string named;
  };
  const Case cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18", ""},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26", ""},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05", ""},
      {R"({"capabilities":{}})", "2025-06-18", ""},  // a server that names none is taken at the client's word
      {R"({"protocolVersion":"2025-11-25"})", nullptr, "2025-11-25"},
      {R"({"protocolVersion":"2025-06-18 "})", nullptr, "2025-06-18 "},
      {R"({"protocolVersion":20250618})", nullptr, "20250618"},
  };
  for (const Case& c : cases) {
    auto got = mcp_protocol_version_read(Json::parse(c.result));
    if (c.version) {
      ASSERT_TRUE(got) << c.result << ": " << got.error().message;
      EXPECT_EQ(*got, c.version);
    } else {
      ASSERT_FALSE(got) << c.result;
      EXPECT_EQ(got.error().message, fmt::format(fmt::runtime(refused), c.named));
    }
  }
}

// The one-pass reader of server messages against the general parser: the same value (down to its number
// types) or the same refusal, for every shape a server might write, well formed or not.
TEST(McpMessageParse, GivesWhatTheGeneralParserGives) {
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const std::string texts[] = {
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"a\"b\\c\/d\b\f\n\r\t"}],"isError":false}})",
      " \t\r\n{\"a\" : [ 1 , -2 , 3.5 , -0 , -0.0 , 1e3 , 1E-2 , 2.5e+2 , null , true , false ] }\n ",
      "[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809, 1e-400]",
      "[1e999]", "[-1e999]", "[01]", "[1.]", "[.5]", "[-]", "[1e]", "[+1]", "[0x10]", "[NaN]", "[Infinity]",
      R"(["\u00e9\u20ac\ud83d\ude00", "\u0000", "déjà — 😀"])",
      R"(["\ud83d"])", R"(["\ude00"])", R"(["\ud83d\u0041"])", R"(["\u12"])", R"(["\x41"])", "[\"\x01\"]",
      "[\"\xC3\x28\"]", "[\"\xED\xA0\x80\"]", "[\"\xC0\xAF\"]", "{\"\xFF\":1}",
      "\xEF\xBB\xBF{\"id\":1}", "\xEF\xBB{\"id\":1}", " \xEF\xBB\xBF{\"id\":1}",
      R"({"a":1,"a":2})", R"({"b":1,"a":{"c":[]}})", "{}", "[]", "\"text\"", "42", "null",
      "", " ", "{", "[1,]", "{\"a\":1,}", "{,}", "[1 2]", "{\"a\" 1}", "{1:2}", "tru", "nul", "[true false]",
      "{\"id\":1} {\"id\":2}", "{\"id\":1}x", std::string("{\"id\":1}\0", 9), std::string("{\"id\":1} \0x", 11),
      std::string("\0{}", 3), std::string("[1\0]", 4), std::string("[\"a\0b\"]", 7),
      deep_ok, too_deep, "[\"unterminated", "data: {}",
  };
  for (const std::string& text : texts) {
    const std::optional<Json> general = json_parse(text);
    const std::optional<Json> ours = mcp_message_parse(text);
    ASSERT_EQ(ours.has_value(), general.has_value()) << text;
    if (ours) {
      EXPECT_EQ(json_dump(*ours), json_dump(*general)) << text;
    }
  }
}

// A decimal point reads the same whatever the locale of the thread: a desktop program takes the user's,
// where numbers may be written with a comma.
TEST(McpMessageParse, ReadsDecimalPointsInACommaLocale) {
  TempDir dir;
  const std::string command = fmt::format("localedef -i de_DE -f UTF-8 '{}/de_DE.UTF-8' >/dev/null 2>&1", dir.path().string());
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no locale could be made here";
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  locale_t comma{};
  {
#if defined(__SANITIZE_ADDRESS__)
    // The C library keeps the locale path it was given for the rest of the process, by design.
    __lsan::ScopedDisabler kept_for_the_process;
#endif
    comma = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
  }
  ::unsetenv("LOCPATH");
  ASSERT_NE(comma, locale_t{}) << "the made locale could not be loaded";
  locale_t before = ::uselocale(comma);
  auto parsed = mcp_message_parse(R"({"id":1,"result":{"ratio":1.5,"big":2.5e3}})");
  ::uselocale(before);
  ::freelocale(comma);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json_dump(*parsed), R"({"id":1,"result":{"big":2500.0,"ratio":1.5}})");
}

namespace {
// A server that assigns a session at initialize and refuses every later request without it, as the
// protocol's stateful servers do.
struct SessionServer {
  FakeHttpServer http;
  SessionServer() {
    http.route("POST", "/mcp", [](const httplib::Request& req, httplib::Response& res) {
      auto message = Json::parse(req.body);
      std::string method = message.value("method", "");
      if (method == "initialize") {
        res.set_header("Mcp-Session-Id", "s-42");
        res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
        return;
      }
      if (req.get_header_value("Mcp-Session-Id") != "s-42") {
        res.status = 400;
        res.set_content(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: No valid session ID provided"}})", "application/json");
        return;
      }
      if (method == "notifications/initialized") {
        res.status = 202;
        return;
      }
      res.set_content("event: message\ndata: " + json_dump(Json{{"jsonrpc", "2.0"}, {"id", message["id"]},
                      {"result", {{"tools", {{{"name", "echo"}}}}}}}) + "\n\n", "text/event-stream");
    });
  }
};
}  // namespace

TEST(McpHttpClient, KeepsTheSessionTheServerAssignsAndAnnouncesItself) {
  SessionServer server;
  McpHttpClient client = mcp_http_client_new(server.http.base_url() + "/mcp", "");
  ASSERT_TRUE(mcp_http_initialize(client));
  auto tools = mcp_http_tools_list(client);
  ASSERT_TRUE(tools) << tools.error().message;
  ASSERT_EQ(tools->tools.size(), 1u);
  // The standalone stream's GET, which this server does not offer, is not counted.
  std::vector<RecordedRequest> requests;
  for (RecordedRequest& request : server.http.requests())
    if (request.method == "POST") requests.push_back(std::move(request));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Json::parse(requests[1].body), Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(requests[0].header("authorization"), "Bearer") << "an empty bearer still sends the header (the server trims it)";
  EXPECT_EQ(requests[0].header("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(requests[0].header("mcp-session-id"), std::nullopt);
  EXPECT_TRUE(requests[0].body.starts_with(R"({"id":1,"jsonrpc":"2.0","method":"initialize")")) << requests[0].body;
  EXPECT_EQ(requests[2].body, R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})") << "ids are not reused";
}

TEST(McpHttpClient, FollowsNoRedirectSoTheTokenStaysHome) {
  FakeHttpServer elsewhere;
  elsewhere.route("*", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
  });
  FakeHttpServer server;
  server.route("POST", "/mcp", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", elsewhere.base_url() + "/mcp");
  });
  McpHttpClient client = mcp_http_client_new(server.base_url() + "/mcp", "secret-token");
  auto got = mcp_http_initialize(client);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "MCP server returned HTTP 307");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(McpHttpClient, RefusesAnAnswerBeyondTheCap) {
  FakeHttpServer server;
  // Without a declared length the answer is read up to the cap; a declared length beyond it is refused
  // before the body.
  server.route_stream("POST", "/mcp", "application/json", [](FakeStreamWriter& out) {
    const std::string block(1 << 20, ' ');
    for (std::size_t sent = 0; sent <= kMcpAnswerMaxBytes && out.write(block); sent += block.size()) {
    }
  });
  server.route("POST", "/declared", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kMcpAnswerMaxBytes + 1, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      const std::string block(4096, ' ');
      return sink.write(block.data(), block.size());
    });
  });
  for (const char* path : {"/mcp", "/declared"}) {
    McpHttpClient client = mcp_http_client_new(server.base_url() + path, "t");
    auto got = mcp_http_tools_call(client, "x", Json::object());  // the call's 300 s leave room on a busy machine
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message, "MCP server's answer is larger than 64 MiB") << path;
  }
}

TEST(McpHttpClient, TransportFailureGivesTheClientsText) {
  FakeHttpServer server;
  const std::string url = server.base_url() + "/mcp";
  server.stop();
  auto got = mcp_http_tools_call(mcp_http_client_new(url, ""), "x", Json::object());
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().message.empty());
}

// However the server shapes the answer's stream, the call takes the answer when its event comes and leaves
// the stream: a server may keep it open with keep-alive comments long after, or send more events on it.
TEST(McpHttpClient, TakesTheAnswerWhenItComesOnAStreamKeptOpen) {
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})";
  struct Case {
    const char* what;
    std::vector<std::string> events;  // written before the stream is held open
  };
  const Case cases[] = {
      {"the answer alone", {R"({"jsonrpc":"2.0","id":1,"result":{"n":1}})"}},
      {"a notification after the answer", {R"({"jsonrpc":"2.0","id":1,"result":{"n":1}})", progress}},
      {"a notification, then the answer", {progress, R"({"jsonrpc":"2.0","id":1,"result":{"n":1}})"}},
      {"a late answer of another request, then the answer",
       {R"({"jsonrpc":"2.0","id":9,"result":{"n":9}})", R"({"jsonrpc":"2.0","id":1,"result":{"n":1}})"}},
  };
  for (const Case& c : cases) {
    FakeHttpServer server;
    std::atomic<bool> left{false};
    server.route_stream("POST", "/mcp", "text/event-stream", [&](FakeStreamWriter& out) {
      // A client that takes its answer leaves at once: an event written after the answer may already
      // find it gone.
      bool open = true;
      for (const std::string& event : c.events)
        open = open && out.write("event: message\ndata: " + event + "\n\n");
      // Held open for a minute, a comment every 100 ms, unless the client leaves first.
      for (int i = 0; open && i < 600; ++i)
        open = out.write(": keep-alive\n\n") && out.pause(std::chrono::milliseconds(100));
      left = !open;
    });
    McpHttpClient client = mcp_http_client_new(server.base_url() + "/mcp", "");
    auto got = mcp_http_rpc(client, "tools/list", Json::object(), 10'000);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ(*got, Json::parse(R"({"n":1})")) << c.what;
    for (int i = 0; i < 500 && !left; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(left) << c.what << ": the client did not leave the stream";
  }
}

// A request that gets no answer in time says which step it was.
TEST(McpHttpClient, ATimeOutNamesTheStep) {
  FakeHttpServer server;
  server.route("POST", "/mcp", [&](const httplib::Request&, httplib::Response& res) {
    server.pause(std::chrono::seconds(30));
    res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
  });
  McpHttpClient client = mcp_http_client_new(server.base_url() + "/mcp", "");
  auto got = mcp_http_rpc(client, "tools/list", Json::object(), 2'000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "The MCP server did not answer tools/list within 2 seconds");
}
