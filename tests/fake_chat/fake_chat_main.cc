// The Discord and Slack fakes as a program, for the harness and window scripts: both served over TLS on
// 127.0.0.1 with a test authority of their own. The first line of standard output is a JSON object:
//   {"ca": CA_FILE, "discord": REST_URL, "discordGateway": WSS_URL, "slack": WEB_API_URL}
// The caller trusts CA_FILE through SSL_CERT_FILE and points the harness's endpoints at the addresses.
// Then it serves until standard input closes (or a line "quit" arrives). Every other line is a command,
// answered by one line holding a JSON value:
//   "discord message JSON"        a MESSAGE_CREATE dispatch with this "d"                 -> "ok"
//   "discord close CODE"          a close frame with the code, ending the connection      -> "ok"
//   "discord drop"                the connection dropped without a close frame            -> "ok"
//   "discord identified N"        waits until N Identify frames came                      -> true or false
//   "discord resumed N"           waits until N resumes of the session were accepted      -> true or false
//   "discord identifies"          the Identify frames received so far                     -> their number
//   "slack user ID NAME"          a user users.info knows, shown with the display name    -> "ok"
//   "slack event EVENT_ID JSON"   an events_api envelope for the event                    -> its envelope id
//   "slack disconnect REASON"     a disconnect envelope                                   -> "ok"
//   "slack drop"                  the connection dropped without a close frame            -> "ok"
//   "slack acks"                  the acknowledgements received so far                    -> their number
//   "PLATFORM connections"        the WebSocket connections accepted so far               -> their number
//   "PLATFORM posts CHANNEL N"    waits until the channel has N posts (20 s at most)      -> the posts' texts
// A line it does not understand is answered with {"error": ...}. Every wait is bounded.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/broken_pipe.h"
#include "platform/json.h"
#include "support/fake_chat_sockets.h"
#include "support/test_pki.h"

namespace {
constexpr std::chrono::seconds kWait{20};

// The first word of `rest`, which then holds what followed it (leading blanks dropped).
std::string next_word(std::string& rest) {
  const std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string::npos) {
    rest.clear();
    return {};
  }
  const std::size_t end = rest.find(' ', start);
  std::string word = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::size_t after = end == std::string::npos ? std::string::npos : rest.find_first_not_of(' ', end);
  rest = after == std::string::npos ? std::string() : rest.substr(after);
  return word;
}

Json error_of(std::string text) { return Json{{"error", std::move(text)}}; }

// The count the command names, or -1 when it is not a plain number.
long count_of(const std::string& word) {
  if (word.empty() || word.size() > 6 || word.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atol(word.c_str());
}

Json posts_answer(const FakePosts& posts, std::string rest) {
  const std::string channel = next_word(rest);
  const long count = count_of(next_word(rest));
  if (channel.empty() || count < 0) return error_of("posts CHANNEL N");
  return Json(posts.wait(channel, static_cast<std::size_t>(count), kWait));
}

Json discord_command(FakeDiscord& discord, const std::string& verb, std::string rest) {
  if (verb == "message") {
    auto d = json_parse(rest);
    if (!d || !d->is_object()) return error_of("message JSON_OBJECT");
    discord.push_message(std::move(*d));
    return "ok";
  }
  if (verb == "close") {
    const long code = count_of(next_word(rest));
    if (code < 1000 || code > 4999) return error_of("close CODE");
    discord.push_close(static_cast<std::uint16_t>(code));
    return "ok";
  }
  if (verb == "drop") {
    discord.push_drop();
    return "ok";
  }
  if (verb == "identified") {
    const long count = count_of(next_word(rest));
    if (count < 0) return error_of("identified N");
    return discord.wait_identified(static_cast<int>(count), kWait);
  }
  if (verb == "resumed") {
    const long count = count_of(next_word(rest));
    if (count < 0) return error_of("resumed N");
    return discord.wait_resumed(static_cast<int>(count), kWait);
  }
  if (verb == "identifies") {
    int count = 0;
    for (const auto& [connection, frame] : discord.frames()) count += frame.is_object() && frame.value("op", -1) == 2;
    return count;
  }
  if (verb == "connections") return discord.connections();
  if (verb == "posts") return posts_answer(discord.posts(), std::move(rest));
  return error_of("unknown discord command " + verb);
}

Json slack_command(FakeSlack& slack, const std::string& verb, std::string rest) {
  if (verb == "user") {
    const std::string id = next_word(rest);
    if (id.empty() || rest.empty()) return error_of("user ID NAME");
    slack.add_user(id, rest);
    return "ok";
  }
  if (verb == "event") {
    const std::string event_id = next_word(rest);
    auto event = json_parse(rest);
    if (event_id.empty() || !event || !event->is_object()) return error_of("event EVENT_ID JSON_OBJECT");
    return slack.push_event(std::move(*event), event_id);
  }
  if (verb == "disconnect") {
    const std::string reason = next_word(rest);
    if (reason.empty()) return error_of("disconnect REASON");
    slack.push_disconnect(reason);
    return "ok";
  }
  if (verb == "drop") {
    slack.push_drop();
    return "ok";
  }
  if (verb == "acks") return slack.acks().size();
  if (verb == "connections") return slack.connections();
  if (verb == "posts") return posts_answer(slack.posts(), std::move(rest));
  return error_of("unknown slack command " + verb);
}
}  // namespace

int main() {
  broken_pipe_signal_ignore();  // a client that leaves mid-answer ends that answer, not the fake
  TestPki pki;
  FakeDiscord discord(pki);
  FakeSlack slack(pki);
  std::cout << json_dump(Json{{"ca", pki.ca_file.string()},
                              {"discord", discord.rest_url()},
                              {"discordGateway", discord.gateway_url()},
                              {"slack", slack.api_url()}})
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    std::string rest = line;
    const std::string platform = next_word(rest);
    const std::string verb = next_word(rest);
    Json answer;
    if (platform == "discord") answer = discord_command(discord, verb, std::move(rest));
    else if (platform == "slack") answer = slack_command(slack, verb, std::move(rest));
    else answer = error_of("unknown platform " + platform);
    std::cout << json_dump(answer) << std::endl;
  }
  return 0;
}
