// FakeModelServer: a scripted model server on 127.0.0.1 that speaks the Anthropic Messages wire format
// (POST /v1/messages, and the maker's proxy path /api/agent/messages) and OpenAI chat completions
// (POST .../chat/completions), lists models (GET .../models, and Ollama's GET /api/tags), and records
// every request with how long it was held.
//
// A test queues replies; each model request takes the next one and renders it in the wire format of the
// path it came on: a text, tool calls, provider blocks kept verbatim, a stop reason and usage, or an error
// status with a body, after an optional delay, as one JSON document or as an event stream (when the reply
// asks for it or the request says "stream": true), or a dropped connection. When the queue is empty the
// fallback reply answers (by default a 500 that names the missing script), so a test that runs past its
// script fails loudly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "support/fake_http_server.h"

struct FakeToolCall {
  std::string id;
  std::string name;
  Json input = Json::object();
  std::optional<std::string> raw_arguments;  // OpenAI: sent instead of the input's JSON text
};

struct FakeReply {
  std::string text;
  std::vector<FakeToolCall> tool_calls;
  std::vector<Json> provider_blocks;        // Anthropic content blocks sent before the text, as they are
  std::optional<std::string> stop_reason;   // Anthropic terms; default "tool_use" with calls, else "end_turn"
  std::uint64_t input_tokens = 10;
  std::uint64_t output_tokens = 5;
  Json extra = Json::object();              // merged into the Anthropic answer's top level
  int status = 200;
  std::optional<std::string> raw_body;      // sent as it is, with `status`
  std::chrono::milliseconds delay{0};
  bool stream = false;
  bool drop_connection = false;

  static FakeReply say(std::string text);
  static FakeReply call(std::string id, std::string name, Json input, std::string text = {});
  // {"error": {"type": "error", "message": ...}} with the status.
  static FakeReply error(int status, std::string message);
  static FakeReply raw(int status, std::string body);
};

// One model request as the server saw it.
struct ModelCall {
  std::string api;   // "anthropic", "kestrova" or "openai"
  RecordedRequest request;
  Json body;         // the request body parsed; null when it was not JSON
  // How long the server held the request, from having all of it to starting to write the answer; empty
  // until the answer is under way.
  std::optional<std::chrono::nanoseconds> held;
  // Of the hold, how long the server took to parse the request and note it, before its delay.
  std::chrono::nanoseconds parsed{0};
};

class FakeModelServer {
 public:
  FakeModelServer();

  // "http://127.0.0.1:<port>": the Anthropic and proxy base address.
  std::string base_url() const { return http_.base_url(); }
  // The OpenAI-compatible base address: base_url() + "/v1".
  std::string openai_base_url() const { return http_.base_url() + "/v1"; }

  void push(FakeReply reply);
  void set_fallback(FakeReply reply);
  void set_models(std::vector<std::string> models);

  std::vector<ModelCall> calls() const;
  std::size_t call_count() const;
  // How long each request from the `from`-th on was held, in milliseconds, for those already answered.
  std::vector<double> held_ms(std::size_t from = 0) const;
  // Of each of those holds, the time the server spent parsing the request, in milliseconds.
  std::vector<double> parsed_ms(std::size_t from = 0) const;
  // Waits until `count` model requests have arrived; false when the time ran out first.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void answer(const std::string& api, const httplib::Request& req, httplib::Response& res);
  // A duration of each answered request from the `from`-th on, in milliseconds.
  std::vector<double> answered_ms(std::size_t from, std::function<std::chrono::nanoseconds(const ModelCall&)> pick) const;
  FakeReply next_reply();

  mutable std::mutex mu_;
  std::deque<FakeReply> queue_;                 // guarded by mu_
  FakeReply fallback_;                          // guarded by mu_
  std::vector<std::string> models_;             // guarded by mu_
  std::vector<ModelCall> calls_;                // guarded by mu_
  mutable std::condition_variable calls_cv_;
  FakeHttpServer http_;
};
