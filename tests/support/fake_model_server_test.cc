/*
 * Drives a scripted model server over real HTTP and checks the event streams it sends back for a
 * queued tool call and a queued text. The helper posts a JSON body and gathers the parsed events;
 * the test asks once on each wire format, and the order of the pushes decides which reply each
 * request gets.
 */
#include "support/fake_model_server.h"

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/sse.h"

namespace {
std::vector<SseEvent> stream_post(const std::string& url, const Json& body) {
  HttpClient client = *http_client_new({});
  SseParser parser;
  std::vector<SseEvent> events;
  auto sent = http_send_stream(client, HttpRequest{.method = "POST", .url = url, .body = json_dump(body)}, nullptr,
                               [&](std::string_view chunk) {
                                 // One parser lives across all chunks, since a chunk may end in
                                 // the middle of an event.
                                 for (SseEvent& e : parser.feed(chunk)) events.push_back(std::move(e));
                                 return true;
                               });
  EXPECT_TRUE(sent);
  return events;
}
}  // namespace

TEST(FakeModelServer, StreamsBothWireFormatsWhenAsked) {
  FakeModelServer fake;
  fake.push(FakeReply::call("t1", "grep", Json{{"q", "x"}}, "Looking."));
  fake.push(FakeReply::say("Hi"));
  const auto anthropic = stream_post(fake.base_url() + "/v1/messages", Json{{"model", "m"}, {"stream", true}});
  std::vector<std::string> names;
  for (const SseEvent& e : anthropic) names.push_back(e.event);
  EXPECT_EQ(names, (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                             "content_block_stop", "content_block_start", "content_block_delta",
                                             "content_block_stop", "message_delta", "message_stop"}));
  // Events 1 to 3 are the text block and 4 to 6 the tool block, so 5 is the tool call's delta and
  // 7 the message_delta.
  EXPECT_EQ(json_parse(anthropic[5].data)->at("delta")["partial_json"], R"({"q":"x"})");
  EXPECT_EQ(json_parse(anthropic[7].data)->at("delta")["stop_reason"], "tool_use");

  const auto openai = stream_post(fake.openai_base_url() + "/chat/completions", Json{{"model", "m"}, {"stream", true}});
  ASSERT_EQ(openai.size(), 3u);
  EXPECT_EQ(json_parse(openai[0].data)->at("choices")[0]["delta"]["content"], "Hi");
  EXPECT_EQ(json_parse(openai[1].data)->at("choices")[0]["finish_reason"], "stop");
  EXPECT_EQ(openai[2].data, "[DONE]");
  EXPECT_EQ(fake.calls().at(1).api, "openai");
}
