/*
 * Sends one conversation to the back end held in the engine variant and brings answers and
 * failures into one result shape. model_request picks the sender by the variant's type; each
 * sender builds a body with the format functions, sends it and hands a successful answer to the
 * parser of its wire form. The two direct senders share post_json and one HTTP client, while
 * kestrova_send goes through remote_request with the body still as Json. Only the
 * OpenAI-compatible path uses the wire cache.
 */
#include "models/model_request.h"

#include "cloud/account_seam.h"
#include "platform/endpoints.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace {
constexpr std::string_view kFailedText = "The model request failed";

// One pool for every direct model request: default settings, no user agent of ours.
Result<HttpClient> model_http_client() {
  // The static is initialized once, even with several threads calling; later calls get a copy of
  // that first result, whether client or error.
  static const Result<HttpClient> client = http_client_new(HttpClientConfig{});
  return client;
}

std::string error_text(const Json& answer) {
  // A null answer, as passed for a body that is not JSON, contains no such path, so it yields
  // kFailedText. The string check matters too: get<std::string>() throws on another type.
  const Json::json_pointer ptr("/error/message");
  if (answer.contains(ptr) && answer.at(ptr).is_string()) return answer.at(ptr).get<std::string>();
  return std::string(kFailedText);
}

// An answer cut at the size cap reads as the model's error, whichever way it came.
CommandError too_large_or(CommandError error) {
  // Other errors pass through unchanged, so callers can wrap an error without looking at its code
  // first.
  if (error.code == "TOO_LARGE") return CommandError{std::string(kModelAnswerTooLarge), "MODEL_ERROR", std::nullopt, 502};
  return error;
}

// Sends a JSON POST; transport failures other than a cancel become "NETWORK_ERROR" 503.
Result<HttpResponse> post_json(std::string url, HttpHeaders headers, std::string body, const Cancel* cancel) {
  const HttpClient client = TRY(model_http_client());
  headers.emplace_back("Content-Type", "application/json");
  HttpRequest request{.method = "POST",
                      .url = std::move(url),
                      .headers = std::move(headers),
                      .body = std::move(body),
                      .timeout_ms = kModelRequestTimeoutMs,
                      .max_body = kModelAnswerMaxBytes};
  auto response = http_send(client, request, cancel);
  // This must come before the next check, which would otherwise report an oversized answer as
  // "NETWORK_ERROR" 503.
  if (!response && response.error().code == "TOO_LARGE") return std::unexpected(too_large_or(response.error()));
  if (!response && response.error().code != "CANCELLED")
    return fail("NETWORK_ERROR", response.error().message, 503);
  // An HTTP error status still counts as a response here; the callers judge it, since each back
  // end maps statuses in its own way.
  return response;
}

Result<ModelResponse> anthropic_send(const AnthropicBackend& engine, std::string_view system_prompt,
                                     const std::vector<ModelTurn>& turns, const std::vector<Json>& tools,
                                     const Cancel* cancel) {
  const Json body =
      anthropic_request_body(engine.model, engine.effort, system_prompt, turns, tools, Fallbacks::Allowed);
  HttpHeaders headers{{"x-api-key", engine.api_key}, {"anthropic-version", std::string(kAnthropicVersion)}};
  // The beta header follows from the fields the body really has, so the two cannot drift apart.
  // With both fields present the names are joined by a comma; with neither, no header is sent.
  std::string betas;
  if (body.contains("context_management")) betas = "compact-2026-01-12";
  if (body.contains("fallbacks")) betas += betas.empty() ? "server-side-fallback-2026-07-01" : ",server-side-fallback-2026-07-01";
  if (!betas.empty()) headers.emplace_back("anthropic-beta", std::move(betas));
  const HttpResponse response =
      TRY(post_json(endpoint_url("anthropic") + "/v1/messages", std::move(headers), json_dump(body), cancel));
  const std::optional<Json> answer = json_parse(response.body);
  const int status = response.status;
  if (status >= 200 && status <= 299) {
    if (!answer) return fail("MODEL_ERROR", "The model server sent an answer that is not JSON", 502);
    return anthropic_response_parse(*answer);
  }
  // Error bodies need not be JSON: a failed parse becomes null here and gives the general message,
  // while the status still picks the code.
  const std::string message = error_text(answer.value_or(Json()));
  // For example, 403 gives "INVALID_API_KEY", 529 gives "OVERLOADED" and 500 gives "MODEL_ERROR";
  // the original status is kept in each case.
  const auto code = status == 401 || status == 403 ? "INVALID_API_KEY"
                    : status == 429                ? "RATE_LIMITED"
                    : status == 503 || status == 529 ? "OVERLOADED"
                                                     : "MODEL_ERROR";
  return fail(code, message, static_cast<std::uint16_t>(status));
}

Result<ModelResponse> kestrova_send(AppCore& core, const KestrovaBackend& engine, std::string_view system_prompt,
                                    const std::vector<ModelTurn>& turns, const std::vector<Json>& tools,
                                    const Cancel* cancel) {
  RemoteRequest request{
      .method = "POST",
      .path = "/api/agent/messages",
      .body = anthropic_request_body(engine.model, engine.effort, system_prompt, turns, tools, Fallbacks::NotAllowed),
      .timeout_ms = kModelRequestTimeoutMs,
      .max_body = kModelAnswerMaxBytes};
  auto answer = remote_request(core, request, cancel);
  // Apart from the size cap, the service client's errors keep their own code and status, without
  // the mapping post_json does.
  if (!answer) return std::unexpected(too_large_or(std::move(answer).error()));
  // The service client reads a 2xx body that is not JSON as null; for a model answer that is a failure.
  if (answer->is_null()) return fail("MODEL_ERROR", "The model server sent an answer that is not JSON", 502);
  return anthropic_response_parse(*answer);
}

Result<ModelResponse> openai_send(const OpenAiBackend& engine, std::string_view system_prompt,
                                  const std::vector<ModelTurn>& turns, const std::vector<Json>& tools,
                                  const Cancel* cancel, OpenAiWireCache* wire) {
  // Checked before anything is built or sent. The trimming is for this test only; the name goes
  // out as configured.
  if (trim(engine.model).empty())
    return fail("MODEL_REQUIRED", "Set a model name for the OpenAI-compatible engine in Settings", 400);
  HttpHeaders headers;
  // Without a key there is no Authorization header at all, which is how a local preset's back end
  // is called.
  if (engine.api_key) headers.emplace_back("Authorization", "Bearer " + *engine.api_key);
  for (const auto& header : engine.extra_headers) headers.push_back(header);
  // Both branches give the same text; the cached one writes only the turns that `wire` does not
  // hold yet.
  std::string body = wire ? openai_request_text(engine.model, system_prompt, turns, tools, *wire)
                          : json_dump(openai_request_body(engine.model, system_prompt, turns, tools));
  const HttpResponse response =
      TRY(post_json(engine.base_url + "/chat/completions", std::move(headers), std::move(body), cancel));
  // A body that is not JSON becomes null; under a 2xx status the parser then finds no first choice
  // and reports its "Empty response" error.
  const Json answer = json_parse(response.body).value_or(Json());
  const int status = response.status;
  if (status < 200 || status > 299)
    return fail(status == 401 ? "INVALID_API_KEY" : "MODEL_ERROR", error_text(answer), static_cast<std::uint16_t>(status));
  return openai_response_parse(answer);
}
}  // namespace

Result<ModelResponse> model_request(AppCore& core, const NativeEngineConfig& engine, std::string_view system_prompt,
                                    const std::vector<ModelTurn>& turns, const std::vector<Json>& tools,
                                    const Cancel* cancel, OpenAiWireCache* wire) {
  if (const auto* e = std::get_if<AnthropicBackend>(&engine)) return anthropic_send(*e, system_prompt, turns, tools, cancel);
  if (const auto* e = std::get_if<KestrovaBackend>(&engine))
    return kestrova_send(core, *e, system_prompt, turns, tools, cancel);
  // The other two alternatives have returned by now, so std::get finds the OpenAI-compatible one.
  return openai_send(std::get<OpenAiBackend>(engine), system_prompt, turns, tools, cancel, wire);
}
