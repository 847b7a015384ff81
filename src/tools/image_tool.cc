/*
 * Makes pictures from a prompt. image_tool_run checks the input, picks a provider and hands over
 * to one of two generators, which save the pictures in the media folder and return a text with a
 * media line for each. OpenAI answers in a single request; the connector starts a generation, is
 * polled with the id from its first answer, and names addresses to download. Failures travel back
 * as the error side of ToolText, and a file path is requested only once the picture's bytes are in
 * hand.
 */
#include "tools/image_tool.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/endpoints.h"
#include "platform/http_client.h"
#include "platform/json_fields.h"
#include "platform/random.h"
#include "platform/text.h"
#include "tools/media_choice.h"
#include "tools/media_files.h"

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kPromptLimit = 4000;
// Each poll passes wait_seconds 50, so six polls ask for at most 300 seconds of waiting in total.
constexpr int kPolls = 6;
constexpr std::string_view kNoProvider =
    "Image generation needs one of: sign in to Kestrova and connect Kestrova services (uses credits), or add an OpenAI key in Settings → Tools.";

// The seven ratios share three sizes, so 4:3 and 16:9 both give 1536x1024. The first column is
// also the list of ratios aspect_ratio_arg accepts, so removing a row changes the connector path
// too.
constexpr std::pair<std::string_view, std::string_view> kSizes[] = {
    {"1:1", "1024x1024"}, {"16:9", "1536x1024"}, {"9:16", "1024x1536"}, {"3:2", "1536x1024"},
    {"2:3", "1024x1536"}, {"4:3", "1536x1024"}, {"3:4", "1024x1536"},
};

const RE2& generation_id_pattern() {
  static const RE2 pattern("(gen_[A-Za-z0-9_-]+)");
  return pattern;
}
const RE2& asset_address_pattern() {
  // An address ends at white space, a quote, an angle bracket or a closing parenthesis, so one
  // inside a Markdown link or an HTML attribute comes out without its delimiter.
  static const RE2 pattern("(https://[^\\s\"'<>)]+)");
  return pattern;
}

// An unknown ratio is treated as not given, not as an error: with "21:9" OpenAI gets 1024x1024 and
// the connector gets no aspect_ratio at all.
std::optional<std::string> aspect_ratio_arg(const Json& input) {
  auto given = json_raw_str_arg(input, "aspect_ratio");
  if (!given) return std::nullopt;
  for (auto [ratio, size] : kSizes)
    if (*given == ratio) return *given;
  return std::nullopt;
}

std::string openai_size(const std::optional<std::string>& ratio) {
  for (auto [known, size] : kSizes)
    if (ratio && *ratio == known) return std::string(size);
  return "1024x1024";
}

// A download of a picture the service names. An error page is not a picture: a status outside 2xx fails.
std::expected<HttpResponse, std::string> download(const std::string& url, const Cancel& cancel) {
  auto client = media_http_client();
  if (!client) return std::unexpected(client.error().message);
  auto got = http_send(*client, HttpRequest{.url = url, .timeout_ms = kMediaRequestTimeoutMs}, &cancel);
  if (!got) return std::unexpected(got.error().message);
  if (got->status < 200 || got->status > 299)
    return std::unexpected(fmt::format("Downloading the image answered HTTP {}", got->status));
  return std::move(*got);
}

ToolText openai_generate(const AppConfig& config, const std::string& key, const std::string& prompt,
                         const std::optional<std::string>& ratio, const fs::path& dir, const Cancel& cancel) {
  auto client = media_http_client();
  if (!client) return std::unexpected(client.error().message);
  const Json body = {{"model", config.tools.image_model}, {"prompt", prompt}, {"n", 1}, {"size", openai_size(ratio)}};
  HttpRequest request{.method = "POST",
                      .url = endpoint_url("openai") + "/images/generations",
                      .headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
                      .body = json_dump(body),
                      .timeout_ms = kMediaRequestTimeoutMs};
  auto answer = http_send(*client, request, &cancel);
  if (!answer) return std::unexpected(fmt::format("OpenAI images: {}", answer.error().message));
  // The body is parsed before the status is looked at, because an error answer carries its message
  // in the JSON. A 500 with an HTML page is therefore reported as not JSON.
  auto parsed = json_parse(answer->body);
  if (!parsed) return std::unexpected("OpenAI images: the answer is not JSON");
  if (answer->status < 200 || answer->status > 299) {
    std::string message;
    if (parsed->is_object() && parsed->contains("error")) message = json_str_arg((*parsed)["error"], "message");
    return std::unexpected(fmt::format("OpenAI images answered HTTP {} {}", answer->status, message));
  }
  // Stays null when "data" is missing, no array or empty; neither field is then found below and
  // the call ends with "OpenAI returned no image".
  const Json first = parsed->is_object() && parsed->contains("data") && (*parsed)["data"].is_array() &&
                             !(*parsed)["data"].empty()
                         ? (*parsed)["data"][0]
                         : Json();
  std::string bytes;
  // Inline bytes are preferred; an address costs a second request, whose status download checks.
  if (auto b64 = json_raw_str_arg(first, "b64_json")) {
    auto decoded = base64_decode(*b64);
    if (!decoded) return std::unexpected("OpenAI images: the picture is not valid base64");
    bytes = std::move(*decoded);
  } else if (auto url = json_raw_str_arg(first, "url")) {
    auto got = download(*url, cancel);
    if (!got) return std::unexpected(got.error());
    bytes = std::move(got->body);
  } else {
    return std::unexpected("OpenAI returned no image");
  }
  auto path = media_file_path(dir, "image", "png");
  if (!path) return std::unexpected(path.error());
  if (auto written = media_file_write(*path, bytes); !written) return std::unexpected(written.error());
  return fmt::format("Generated an image with OpenAI {}.\nSaved to {}\n{}", config.tools.image_model, path->string(),
                     media_line(*path));
}

// What one poll answer says: its state, the addresses of pictures that are ready, and the
// service's own error text if it gave one.
struct Generation {
  std::string status;
  std::vector<std::string> assets;
  std::optional<std::string> error;
};

// Reads a poll answer in either of two forms. JSON is read by its fields; anything that does not
// parse is searched for addresses and the words "failed" and "completed".
Generation generation_read(std::string_view text) {
  Generation g;
  if (auto parsed = json_parse(text)) {
    // A missing status counts as still in progress, so the caller polls again instead of giving
    // up.
    g.status = json_raw_str_arg(*parsed, "status").value_or("processing");
    if (parsed->is_object() && parsed->contains("assets") && (*parsed)["assets"].is_array())
      for (const Json& asset : (*parsed)["assets"]) {
        if (!asset.is_object() || json_raw_str_arg(asset, "type") == std::optional<std::string>("video")) continue;
        if (auto url = json_raw_str_arg(asset, "url")) g.assets.push_back(*url);
      }
    g.error = json_raw_str_arg(*parsed, "error");
    return g;
  }
  re2::StringPiece rest(text.data(), text.size());
  std::string address;
  while (RE2::FindAndConsume(&rest, asset_address_pattern(), &address)) g.assets.push_back(address);
  const std::string lower = to_lower_ascii(text);
  // "failed" is tested first, so a failure text that contains an address is not taken for a
  // finished picture. Without it, an address alone is enough for "completed".
  g.status = lower.find("failed") != std::string::npos                             ? "failed"
             : !g.assets.empty() || lower.find("completed") != std::string::npos ? "completed"
                                                                                  : "processing";
  return g;
}

}  // namespace

std::string image_extension_for(std::string_view content_type, std::string_view url) {
  // The query is cut off first, so "x.webp?a.jpg" is judged by ".webp". The jpg test runs before
  // the webp test, so an address ending in ".jpg" wins over any content type.
  const std::string address = to_lower_ascii(url.substr(0, url.find('?')));
  if (content_type.find("jpeg") != std::string_view::npos || address.ends_with(".jpg") || address.ends_with(".jpeg"))
    return "jpg";
  if (content_type.find("webp") != std::string_view::npos || address.ends_with(".webp")) return "webp";
  return "png";
}

namespace {
std::string visible_content_type(const HttpResponse& response) {
  std::string type = response.header("content-type").value_or("");
  // Bytes of 0x80 and above fail this test whether char is signed or not. A rejected type comes
  // back empty, which leaves the choice of extension to the address.
  for (char ch : type)
    if (!(ch == '\t' || (ch >= 0x20 && ch < 0x7f))) return {};
  return type;
}

ToolText kestrova_generate(const ConnectorCall& call, const std::string& prompt, const std::optional<std::string>& ratio,
                           const fs::path& dir, const Cancel& cancel) {
  Json args = {{"prompt", prompt}, {"count", 1}};
  if (ratio) args["aspect_ratio"] = *ratio;
  auto started = call("tessal_generate_image", args);
  if (!started) return std::unexpected(started.error());
  if (started->is_error) return std::unexpected(fmt::format("Kestrova image generation failed: {}", started->text));
  std::string id;
  // Takes the first id in the text: "Started generation gen_Ab-1_x." gives "gen_Ab-1_x", because
  // the full stop is not in the character class.
  if (!RE2::PartialMatch(started->text, generation_id_pattern(), &id))
    return std::unexpected(fmt::format("Kestrova did not return a generation id: {}", started->text));

  std::vector<std::string> assets;
  std::string latest;
  for (int poll = 0; poll < kPolls && assets.empty(); ++poll) {
    // A ConnectorCall has no cancel parameter, so cancelling takes effect between polls and not
    // during one.
    if (cancel.cancelled()) return std::unexpected("Cancelled");
    auto answer = call("tessal_get_generation", Json{{"generation_id", id}, {"wait_seconds", 50}});
    if (!answer) return std::unexpected(answer.error());
    if (answer->is_error) return std::unexpected(fmt::format("Kestrova image generation failed: {}", answer->text));
    // Kept beyond the loop because the "still being made" message quotes the last answer.
    latest = std::string(trim(answer->text));
    Generation g = generation_read(latest);
    if (g.status == "failed")
      return std::unexpected(fmt::format("Kestrova image generation failed: {}", g.error.value_or(latest)));
    // "completed" without assets does not end the loop; the next poll may bring them. "partial" is
    // accepted with the pictures it has.
    if ((g.status == "completed" || g.status == "partial") && !g.assets.empty()) assets = std::move(g.assets);
  }
  // Running out of polls does not mean the generation failed, so the message carries the id.
  if (assets.empty())
    return std::unexpected(
        fmt::format("The Kestrova image is still being made (generation {}). Ask again later. {}", id, latest));

  std::vector<fs::path> saved;
  for (const std::string& url : assets) {
    // Other addresses are skipped without an error, so fewer pictures may be saved than were
    // named, even none. The count in the text below therefore comes from `saved`.
    if (!url.starts_with("https://")) continue;
    auto got = download(url, cancel);
    if (!got) return std::unexpected(got.error());
    auto path = media_file_path(dir, "image", image_extension_for(visible_content_type(*got), url));
    if (!path) return std::unexpected(path.error());
    if (auto written = media_file_write(*path, got->body); !written) return std::unexpected(written.error());
    saved.push_back(*path);
  }
  std::string text = fmt::format("Generated {} image{} with Kestrova (credits were charged to the Kestrova account).",
                                 saved.size(), saved.size() == 1 ? "" : "s");
  for (const fs::path& path : saved) text += fmt::format("\nSaved to {}\n{}", path.string(), media_line(path));
  return text;
}
}  // namespace

bool kestrova_services_ready(AppCore& core, const AppConfig& config) {
  // The order matters: the connector pointer is tested before it is dereferenced for its tokens.
  return config.connector_enabled && core.connector && connector_tokens_present(*core.connector) && auth_user_get(core).has_value();
}

ToolText image_tool_run(AppCore& core, const AppConfig& config, const Json& input, const std::optional<std::string>& workdir,
                        const Cancel& cancel, const ConnectorCall& connector) {
  const std::string prompt(trim(json_str_arg(input, "prompt")));
  if (prompt.empty()) return std::unexpected("prompt is required");
  // Counts characters, not bytes: 4000 times "é" is 8000 bytes and still passes.
  if (char_count(prompt) > kPromptLimit) return std::unexpected("Keep the prompt under 4000 characters");
  const std::optional<std::string> ratio = aspect_ratio_arg(input);
  const fs::path dir = media_dir(core.workspace_dir, workdir);
  const auto key = media_openai_key(config.openai.base_url);
  const bool ready = kestrova_services_ready(core, config);
  const auto provider = image_provider_pick(config.tools.image_provider, ready, key.has_value());
  if (!provider) return std::unexpected(std::string(kNoProvider));
  // Dereferencing the key relies on image_provider_pick answering "openai" only when it was told
  // that a key exists.
  if (*provider == "openai") return openai_generate(config, *key, prompt, ratio, dir, cancel);
  ConnectorCall call = connector;
  if (!call) {
    // Holding `core` by reference is enough, because the call is used only until this function
    // returns.
    call = [&core](std::string_view tool, const Json& arguments) -> std::expected<ConnectorCallResult, std::string> {
      if (!core.connector) return std::unexpected("Connect Kestrova services first");
      return connector_tool_call(*core.connector, tool, arguments);
    };
  }
  return kestrova_generate(call, prompt, ratio, dir, cancel);
}
