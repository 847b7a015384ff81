/*
 * Answers model calls in the Anthropic or OpenAI wire format with replies a test has scripted.
 * Each POST to a model endpoint is recorded, takes the next queued reply, or the fallback when the
 * queue is empty, and is answered with one JSON body or a list of server-sent events. Queue,
 * records, fallback and model list are shared by the test and the request handlers under one
 * mutex. A test can wait until enough calls have arrived and read afterwards how long each was
 * held.
 */
#include "support/fake_model_server.h"

namespace {
std::string anthropic_stop(const FakeReply& reply) {
  if (reply.stop_reason) return *reply.stop_reason;
  return reply.tool_calls.empty() ? "end_turn" : "tool_use";
}

// Starts from the Anthropic reason, so one scripted reply serves both formats: max_tokens becomes
// length here. Any reason not listed, end_turn included, becomes stop.
std::string openai_finish(const FakeReply& reply) {
  const std::string stop = anthropic_stop(reply);
  if (stop == "tool_use") return "tool_calls";
  if (stop == "max_tokens") return "length";
  if (stop == "refusal") return "content_filter";
  return "stop";
}

// Provider blocks go first, unchanged. Empty text gives no block, so a reply with neither blocks,
// text nor calls has an empty array.
Json anthropic_content(const FakeReply& reply) {
  Json content = Json::array();
  for (const Json& block : reply.provider_blocks) content.push_back(block);
  if (!reply.text.empty()) content.push_back(Json{{"type", "text"}, {"text", reply.text}});
  for (const FakeToolCall& call : reply.tool_calls)
    content.push_back(Json{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.input}});
  return content;
}

Json anthropic_answer(const FakeReply& reply, const std::string& model, int serial) {
  Json out{{"id", "msg_" + std::to_string(serial)},
           {"type", "message"},
           {"role", "assistant"},
           {"model", model},
           {"content", anthropic_content(reply)},
           {"stop_reason", anthropic_stop(reply)},
           {"usage", Json{{"input_tokens", reply.input_tokens}, {"output_tokens", reply.output_tokens}}}};
  // Merged last, so a test can replace any top-level field, usage or content included.
  out.update(reply.extra);
  return out;
}

// This format carries arguments as JSON text, not as an object. raw_arguments replaces that text,
// which lets a test send arguments that don't parse.
Json openai_calls(const FakeReply& reply) {
  Json calls = Json::array();
  for (const FakeToolCall& call : reply.tool_calls)
    calls.push_back(Json{{"id", call.id},
                         {"type", "function"},
                         {"function", Json{{"name", call.name},
                                           {"arguments", call.raw_arguments.value_or(json_dump(call.input))}}}});
  return calls;
}

Json openai_answer(const FakeReply& reply, const std::string& model, int serial) {
  Json message{{"role", "assistant"}, {"content", reply.text.empty() ? Json(nullptr) : Json(reply.text)}};
  if (!reply.tool_calls.empty()) message["tool_calls"] = openai_calls(reply);
  return Json{{"id", "chatcmpl-" + std::to_string(serial)},
              {"object", "chat.completion"},
              {"model", model},
              {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", openai_finish(reply)}}})},
              {"usage", Json{{"prompt_tokens", reply.input_tokens}, {"completion_tokens", reply.output_tokens}}}};
}

std::string sse(const std::string& event, const Json& data) {
  std::string out;
  if (!event.empty()) out += "event: " + event + "\n";
  return out + "data: " + json_dump(data) + "\n\n";
}

std::vector<std::string> anthropic_stream(const FakeReply& reply, const std::string& model, int serial) {
  std::vector<std::string> events;
  Json start = anthropic_answer(reply, model, serial);
  // These resets come after extra was merged, so extra can't set them in the opening message. The
  // real stop reason and output count follow in message_delta.
  start["content"] = Json::array();
  start["stop_reason"] = nullptr;
  start["usage"]["output_tokens"] = 0;
  events.push_back(sse("message_start", Json{{"type", "message_start"}, {"message", start}}));
  int index = 0;
  for (const Json& block : anthropic_content(reply)) {
    const std::string type = block.value("type", "");
    // The opening block must not carry what the delta brings, or a client joining them would see
    // it twice. The text "Hi" opens as an empty string and arrives whole in one delta.
    Json opening = block;
    Json delta;
    if (type == "text") {
      opening["text"] = "";
      delta = Json{{"type", "text_delta"}, {"text", block["text"]}};
    } else if (type == "tool_use") {
      opening["input"] = Json::object();
      delta = Json{{"type", "input_json_delta"}, {"partial_json", json_dump(block["input"])}};
    }
    events.push_back(sse("content_block_start",
                         Json{{"type", "content_block_start"}, {"index", index}, {"content_block", opening}}));
    // Blocks of other types travel whole in their opening event and have no delta.
    if (!delta.is_null())
      events.push_back(sse("content_block_delta", Json{{"type", "content_block_delta"}, {"index", index}, {"delta", delta}}));
    events.push_back(sse("content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  events.push_back(sse("message_delta", Json{{"type", "message_delta"},
                                             {"delta", Json{{"stop_reason", anthropic_stop(reply)}, {"stop_sequence", nullptr}}},
                                             {"usage", Json{{"output_tokens", reply.output_tokens}}}}));
  events.push_back(sse("message_stop", Json{{"type", "message_stop"}}));
  return events;
}

// Sends the role and the whole text first, then one chunk per tool call. Only the last chunk has a
// finish reason, and it carries the usage too.
std::vector<std::string> openai_stream(const FakeReply& reply, const std::string& model, int serial) {
  auto chunk = [&](Json delta, Json finish) {
    return Json{{"id", "chatcmpl-" + std::to_string(serial)},
                {"object", "chat.completion.chunk"},
                {"model", model},
                {"choices", Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  };
  std::vector<std::string> events;
  events.push_back(sse("", chunk(Json{{"role", "assistant"}, {"content", reply.text}}, nullptr)));
  Json calls = openai_calls(reply);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    calls[i]["index"] = i;
    events.push_back(sse("", chunk(Json{{"tool_calls", Json::array({calls[i]})}}, nullptr)));
  }
  Json last = chunk(Json::object(), openai_finish(reply));
  last["usage"] = Json{{"prompt_tokens", reply.input_tokens}, {"completion_tokens", reply.output_tokens}};
  events.push_back(sse("", last));
  events.push_back("data: [DONE]\n\n");
  return events;
}
}  // namespace

FakeReply FakeReply::say(std::string text) {
  FakeReply reply;
  reply.text = std::move(text);
  return reply;
}

FakeReply FakeReply::call(std::string id, std::string name, Json input, std::string text) {
  FakeReply reply;
  reply.text = std::move(text);
  reply.tool_calls.push_back(FakeToolCall{std::move(id), std::move(name), std::move(input), std::nullopt});
  return reply;
}

// The body has the Anthropic error shape whichever API is called, and goes out as a raw body.
FakeReply FakeReply::error(int status, std::string message) {
  return raw(status, json_dump(Json{{"type", "error"}, {"error", Json{{"type", "error"}, {"message", std::move(message)}}}}));
}

FakeReply FakeReply::raw(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.raw_body = std::move(body);
  return reply;
}

FakeModelServer::FakeModelServer() : fallback_(FakeReply::error(500, "fake model server: no scripted reply left")) {
  auto route = [this](const char* api) {
    return [this, api = std::string(api)](const httplib::Request& req, httplib::Response& res) { answer(api, req, res); };
  };
  http_.route("POST", "/v1/messages", route("anthropic"));
  // Only the label openai selects the other format, so this route answers in the Anthropic one.
  http_.route("POST", "/api/agent/messages", route("kestrova"));
  http_.route("POST", ".*/chat/completions", route("openai"));
  http_.route("GET", ".*/models", [this](const httplib::Request&, httplib::Response& res) {
    Json data = Json::array();
    std::lock_guard hold(mu_);
    for (const std::string& m : models_) data.push_back(Json{{"id", m}, {"object", "model"}});
    res.set_content(json_dump(Json{{"object", "list"}, {"data", data}}), "application/json");
  });
  http_.route("GET", "/api/tags", [this](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    std::lock_guard hold(mu_);
    for (const std::string& m : models_) list.push_back(Json{{"name", m}, {"model", m}});
    res.set_content(json_dump(Json{{"models", list}}), "application/json");
  });
}

void FakeModelServer::push(FakeReply reply) {
  std::lock_guard hold(mu_);
  queue_.push_back(std::move(reply));
}

void FakeModelServer::set_fallback(FakeReply reply) {
  std::lock_guard hold(mu_);
  fallback_ = std::move(reply);
}

void FakeModelServer::set_models(std::vector<std::string> models) {
  std::lock_guard hold(mu_);
  models_ = std::move(models);
}

std::vector<ModelCall> FakeModelServer::calls() const {
  std::lock_guard hold(mu_);
  return calls_;
}

std::size_t FakeModelServer::call_count() const {
  std::lock_guard hold(mu_);
  return calls_.size();
}

// The dereference holds because answered_ms() passes on only calls whose held time is set.
std::vector<double> FakeModelServer::held_ms(std::size_t from) const {
  return answered_ms(from, [](const ModelCall& call) { return *call.held; });
}

std::vector<double> FakeModelServer::parsed_ms(std::size_t from) const {
  return answered_ms(from, [](const ModelCall& call) { return call.parsed; });
}

// from is an index into all recorded calls. Calls without a held time are skipped, so positions
// may shift: from 2 with five calls, one of the last three still open, gives two values. pick runs
// under mu_ and mustn't lock it.
std::vector<double> FakeModelServer::answered_ms(std::size_t from,
                                                 std::function<std::chrono::nanoseconds(const ModelCall&)> pick) const {
  std::lock_guard hold(mu_);
  std::vector<double> out;
  for (std::size_t i = from; i < calls_.size(); ++i)
    if (calls_[i].held) out.push_back(std::chrono::duration<double, std::milli>(pick(calls_[i])).count());
  return out;
}

// Counts arrivals in total, not answers, and returns at once when enough are already there. False
// means the time ran out.
bool FakeModelServer::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock hold(mu_);
  return calls_cv_.wait_for(hold, timeout, [&] { return calls_.size() >= count; });
}

// Doesn't lock, so the caller has to hold mu_. A queued reply is used up, while the fallback is
// copied and can serve any number of calls.
FakeReply FakeModelServer::next_reply() {
  if (queue_.empty()) return fallback_;
  FakeReply reply = std::move(queue_.front());
  queue_.pop_front();
  return reply;
}

void FakeModelServer::answer(const std::string& api, const httplib::Request& req, httplib::Response& res) {
  // httplib calls the handler once the whole request is read.
  const auto arrived = std::chrono::steady_clock::now();
  const Json body = json_parse(req.body).value_or(Json());
  FakeReply reply;
  int serial = 0;
  {
    // Recording the call and taking its reply share one lock, so replies are used in the order of
    // the recorded calls, even with parallel requests.
    std::lock_guard hold(mu_);
    calls_.push_back(ModelCall{api, recorded_request(req), body});
    calls_.back().parsed = std::chrono::steady_clock::now() - arrived;
    serial = static_cast<int>(calls_.size());
    reply = next_reply();
  }
  // Comes before the delay, so a waiting test wakes while the reply is still held back.
  calls_cv_.notify_all();
  // If pause() reports false, the handler leaves with no held time set, and the timing lists skip
  // this call.
  if (reply.delay.count() > 0 && !http_.pause(reply.delay)) return;
  // The hold ends where writing the answer begins: making the answer is the server's own work, not the
  // client's.
  auto held = [&] {
    std::lock_guard hold(mu_);
    // serial was the size right after the push, so call 1 sits at index 0. An index stays valid
    // when later calls make the vector move its elements.
    calls_[serial - 1].held = std::chrono::steady_clock::now() - arrived;
  };
  res.status = reply.status;
  // A provider that fails on its first call makes httplib break off, so the client never gets a
  // complete body.
  if (reply.drop_connection) {
    held();
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (reply.raw_body) {
    held();
    res.set_content(*reply.raw_body, "application/json");
    return;
  }
  const Json model_value = body.is_object() && body.contains("model") ? body["model"] : Json();
  const std::string model = model_value.is_string() ? model_value.get<std::string>() : std::string();
  // The request's value must be the JSON true; the number 1 doesn't count. The reply can also
  // force a stream.
  const bool stream = reply.stream || (body.is_object() && body.contains("stream") && body["stream"] == Json(true));
  if (!stream) {
    const Json out = api == "openai" ? openai_answer(reply, model, serial) : anthropic_answer(reply, model, serial);
    std::string text = json_dump(out);
    held();
    res.set_content(std::move(text), "application/json");
    return;
  }
  auto events = api == "openai" ? openai_stream(reply, model, serial) : anthropic_stream(reply, model, serial);
  held();
  // The callback owns the events, so it doesn't depend on this call's locals. A failed write ends
  // the stream early.
  http_.stream_reply(res, "text/event-stream", [events = std::move(events)](FakeStreamWriter& writer) {
    for (const std::string& event : events)
      if (!writer.write(event)) return;
  });
}
