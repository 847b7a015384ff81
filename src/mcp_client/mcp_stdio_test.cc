/*
 * Exercises the stdio client against a real child process, a bash script whose first argument
 * picks how it misbehaves. The fixture writes the script to a temporary directory, and tests reach
 * it either through mcp_user_connect, which does the handshake, or through a bare channel on which
 * the first request gets id 1. In several modes the script logs what it read and answered, and
 * tests read that back. The line splitter is tested alone, with a cap of 8 bytes.
 */
#include "mcp_client/mcp_stdio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "mcp_client/mcp_user_servers.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {
// A line-delimited MCP server in bash whose misbehaviour the first argument picks. It reads our compact
// requests, whose keys come in a fixed order, with one pattern.
constexpr const char* kScript = R"SH(#!/bin/bash
mode="$1"; log="$2"
[[ $mode == exit ]] && exit 0
[[ $mode == banner ]] && echo "fake server 1.0 starting"
if [[ $mode == grandchild ]]; then sleep 300 & echo $! > "$log"; fi
calls=0
while IFS= read -r line; do
  [[ -n $log && $mode != grandchild && $mode != idle-ping ]] && echo "got $line" >> "$log"
  [[ $line =~ ^\{\"id\":([0-9]+),\"jsonrpc\":\"2.0\",\"method\":\"([^\"]+)\" ]] || continue
  id=${BASH_REMATCH[1]}; method=${BASH_REMATCH[2]}
  [[ $mode == string-ids ]] && id="\"$id\""
  case $method in
    initialize) result='{"protocolVersion":"2025-06-18","capabilities":{}}';;
    tools/list) result='{"tools":[{"name":"echo","description":"Echo"},{"name":"list files"},{"description":"nameless"}]}';;
    tools/call)
      calls=$((calls+1))
      echo '{"jsonrpc":"2.0","method":"notifications/message","params":{}}'
      echo '{"jsonrpc":"2.0","id":999,"result":{}}'
      case $mode in
        flood) yes "log line" & wait; continue;;
        slow) sleep 0.3;;
        binary) printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"a\xffb"}]}}\n' "$id"; continue;;
        longline) if ((calls == 1)); then head -c 67200000 /dev/zero | tr '\0' x; echo; continue; fi;;
      esac
      result="{\"content\":[{\"type\":\"text\",\"text\":\"call $calls\"}]}";;
    *) echo "{\"jsonrpc\":\"2.0\",\"id\":$id,\"error\":{\"code\":-32601}}"; continue;;
  esac
  echo "{\"jsonrpc\":\"2.0\",\"id\":$id,\"result\":$result}"
  [[ -n $log && $mode != grandchild && $mode != idle-ping ]] && echo "sent $id" >> "$log"
  if [[ $mode == idle-ping && $method == tools/list ]]; then
    # Once the client is idle, the server checks that it is there, and drops it when no answer comes.
    sleep 0.2
    echo '{"jsonrpc":"2.0","id":"idle-1","method":"ping"}'
    if IFS= read -r -t 5 reply && [[ $reply == *'"id":"idle-1"'* && $reply == *'"result":{}'* ]]; then
      echo pong >> "$log"
    else
      echo dropped >> "$log"; exit 0
    fi
  fi
done
)SH";

struct StdioFixture : ::testing::Test {
  TempDir dir;
  std::string script = (dir.path() / "server.sh").string();
  std::string log = (dir.path() / "log").string();
  void SetUp() override {
    std::ofstream(script) << kScript;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  McpServerConfig server(const std::string& mode) {
    return McpServerConfig{.name = "fake", .kind = "stdio", .command = script, .args = {mode, log}};
  }
  std::unique_ptr<McpStdioChannel> start(const std::string& mode) {
    auto channel = mcp_stdio_start(script, {mode, log});
    EXPECT_TRUE(channel);
    return channel ? std::move(*channel) : nullptr;
  }
  // Gives an empty string while the script has not yet made the file, which the ping test's
  // polling relies on.
  std::string log_text() {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};
}  // namespace

TEST_F(StdioFixture, ConnectsPastABannerAndCallsSkippingOtherLines) {
  auto client = mcp_user_connect(server("banner"));
  ASSERT_TRUE(client) << client.error().message;
  // The script lists three tools; the one without a name is left out.
  ASSERT_EQ(client->tools.size(), 2u);
  EXPECT_EQ(client->tools[1].name, "list files");
  auto called = mcp_client_tools_call(*client, "echo", Json{{"x", 1}});
  ASSERT_TRUE(called) << called.error().message;
  // The script puts a notification and an answer with id 999 before each call's answer, so the
  // right text shows that both were skipped.
  EXPECT_EQ(called->text, "call 1");
  const std::string sent = log_text();
  EXPECT_NE(sent.find(R"(got {"jsonrpc":"2.0","method":"notifications/initialized"})"), std::string::npos);
  // Id 3, since initialize took 1 and tools/list 2, while a notification takes none.
  EXPECT_NE(sent.find(R"(got {"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"x":1},"name":"echo"}})"),
            std::string::npos)
      << sent;
}

TEST_F(StdioFixture, FailuresGiveTheirTexts) {
  // The script ends without reading, so the failure may show in the write or in the read; both
  // give this text.
  auto exited = mcp_user_connect(server("exit"));
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().message, "The server closed the connection");
  EXPECT_EQ(exited.error().code, "MCP_SERVER_FAILED");

  McpServerConfig missing{.name = "x", .kind = "stdio", .command = "/nonexistent/mcp-server"};
  auto not_started = mcp_user_connect(missing);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().message, "Could not start /nonexistent/mcp-server: No such file or directory");

  // The script puts the id in quotes, so the answer to request 1 carries "1" as text and is
  // skipped until the 500 ms are over.
  auto channel = start("string-ids");
  auto answered = mcp_stdio_request(*channel, "initialize", Json::object(), std::chrono::milliseconds(500));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message, "initialize timed out") << "an id written as text never matches";

  // The channel is a temporary that lives to the end of this statement, long enough for the
  // request. The script's error has a code but no message, hence the general text.
  auto unknown = mcp_stdio_request(*start("plain"), "nope", Json::object(), std::chrono::seconds(5));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "MCP error");
}

TEST_F(StdioFixture, AFloodTimesOutAndTheChannelStaysUsable) {
  // On a call the script starts `yes` and waits for it, so it neither answers nor reads again
  // while the lines pour in.
  auto channel = start("flood");
  auto flooded = mcp_stdio_request(*channel, "tools/call", Json::object(), std::chrono::milliseconds(700));
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().message, "tools/call timed out");
  Cancel cancel;
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  // The script is still stuck in the first call; with 60 s allowed, the cancel after 200 ms is
  // what ends this wait.
  auto cancelled = mcp_stdio_request(*channel, "tools/call", Json::object(), std::chrono::seconds(60), &cancel);
  stop.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "CANCELLED");
}

TEST_F(StdioFixture, BadBytesAreReadLossilyAndAnOverlongLineIsCappedThenSkipped) {
  auto binary = start("binary");
  auto lossy = mcp_stdio_request(*binary, "tools/call", Json::object(), std::chrono::seconds(5));
  ASSERT_TRUE(lossy) << lossy.error().message;
  // The lone byte FF comes back as U+FFFD, three bytes in UTF-8. The literal is split because "b"
  // is a hex digit and would be taken into the escape before it.
  EXPECT_EQ(mcp_tool_result_text(*lossy).text, "a\xEF\xBF\xBD" "b");

  auto channel = start("longline");
  // The script sends 67,200,000 bytes in one line, 91,136 over the cap of 67,108,864.
  auto capped = mcp_stdio_request(*channel, "tools/call", Json::object(), std::chrono::seconds(60));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message, "The server sent a line longer than 64 MiB");
  auto next = mcp_stdio_request(*channel, "tools/call", Json::object(), std::chrono::seconds(60));
  ASSERT_TRUE(next) << next.error().message;
  // Two, because the script also counted the call whose answer was refused.
  EXPECT_EQ(mcp_tool_result_text(*next).text, "call 2");

}

// The reader's lines: a line over the cap is refused once, whether it ends in the read that crosses the
// cap or in a later one, and the line after it is whole again.
TEST(McpLineReader, RefusesAnOverlongLineOnceAndKeepsTheNext) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> lines;  // "!" where a line was refused
  };
  const Case cases[] = {
      {{"ab\ncd\r\n", "e", "f\n"}, {"ab", "cd", "ef"}},
      {{"123456789\nok\n"}, {"!", "ok"}},         // crosses the cap and ends in the same read
      {{"12345", "6789", "0\nok\n"}, {"!", "ok"}},  // crosses it while still coming
      {{"12345678\n"}, {"12345678"}},              // exactly at the cap
      {{"\n\n"}, {"", ""}},
  };
  for (const Case& c : cases) {
    // With a cap of 8, "12345" is kept, then "6789" would make 9 bytes: the line is refused and
    // the reader starts skipping. The next read begins with "0\n", which ends the skipping, and
    // "ok" comes through.
    McpLineReader reader(8);
    std::vector<std::string> got;
    for (const std::string& read : c.reads)
      reader.feed(read, [&](std::string_view line) { got.emplace_back(line); }, [&] { got.emplace_back("!"); });
    EXPECT_EQ(got, c.lines) << c.reads[0];
  }
}

// A server that pings between calls gets its answer while no call is in flight, and keeps the session.
TEST_F(StdioFixture, AnswersAPingWhileNoCallIsInFlight) {
  auto client = mcp_user_connect(server("idle-ping"));
  ASSERT_TRUE(client) << client.error().message;
  // Waits up to about 10 s, longer than the 5 s the script gives the reply, so either outcome
  // should be in the log by then.
  for (int i = 0; i < 1000 && log_text().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // In this mode the script logs nothing but the outcome, so the whole text can be compared.
  EXPECT_EQ(log_text(), "pong\n");
  auto called = mcp_client_tools_call(*client, "echo", Json::object());
  ASSERT_TRUE(called) << called.error().message;
  EXPECT_EQ(called->text, "call 1");
}

TEST_F(StdioFixture, ConcurrentCallsAreWrittenOneAfterTheOthersAnswer) {
  auto client = mcp_user_connect(server("slow"));
  ASSERT_TRUE(client);
  std::vector<std::string> texts(2);
  std::thread first([&] { texts[0] = mcp_client_tools_call(*client, "echo", Json::object())->text; });
  std::thread second([&] { texts[1] = mcp_client_tools_call(*client, "echo", Json::object())->text; });
  first.join();
  second.join();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"call 1", "call 2"}));
  // The server notes each answer only after writing it: its note of the last one may still be coming.
  auto answers_noted = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("sent "); at != std::string::npos; at = text.find("sent ", at + 1)) ++n;
    return n;
  };
  std::string log = log_text();
  // Four answers are due: initialize, tools/list and the two calls.
  for (int i = 0; i < 1000 && answers_noted(log) < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log = log_text();
  }
  std::string order;
  std::istringstream lines(log);
  // Reduces the log to "w" for a call read and "a" for a call answered; the answers with ids 1 and
  // 2 belong to the handshake.
  for (std::string line; std::getline(lines, line);)
    if (line.find("tools/call") != std::string::npos) order += "w";
    else if (line.starts_with("sent ") && line != "sent 1" && line != "sent 2") order += "a";
  EXPECT_EQ(order, "wawa");
}

TEST_F(StdioFixture, DroppingTheClientEndsTheServersWholeGroup) {
  pid_t child = -1;
  {
    auto client = mcp_user_connect(server("grandchild"));
    ASSERT_TRUE(client) << client.error().message;
    // Read while the client lives, since leaving this block destroys the channel and with it the
    // child.
    child = std::get<std::unique_ptr<McpStdioChannel>>(client->transport)->child.pid();
  }
  // In this mode the log holds just the pid of the background `sleep 300`, written before the
  // script reads its first request.
  const pid_t grandchild = std::stoi(log_text());
  EXPECT_TRUE(process_wait_gone(child));
  EXPECT_TRUE(process_wait_gone(grandchild)) << "a process the server started outlived it";
}
