/*
 * Drives image_tool_run through both providers without the real services. OpenAI requests reach a
 * local fake server through an endpoint override, and connector calls reach a lambda that hands
 * out queued answers. The tests compare returned texts, saved files and the arguments sent. Stored
 * secrets and the override are set through free functions rather than through the TestCore object,
 * so what a test sets is undone at its end.
 */
#include "tools/image_tool.h"

#include <gtest/gtest.h>

#include "support/error_of.h"

#include <fstream>

#include "cloud/connector.h"
#include "platform/endpoints.h"
#include "platform/random.h"
#include "storage/secret_store.h"
#include "support/fake_http_server.h"
#include "support/test_core.h"
#include "tools/media_choice.h"
#include "tools/media_files.h"

namespace fs = std::filesystem;

namespace {
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Repeats the text from image_tool.cc, where it sits in an unnamed namespace and cannot be
// reached; both have to change together.
constexpr std::string_view kNoProvider =
    "Image generation needs one of: sign in to Kestrova and connect Kestrova services (uses credits), or add an OpenAI key in Settings → Tools.";

// Fake images API whose answer is chosen by the prompt, so a test selects a case by its wording:
// "refused" gives a 401, "html" a 500 with a page, and an unlisted prompt a picture as base64. The
// route handler captures `this`, so the object must stay where it was constructed.
struct OpenAiImages {
  FakeHttpServer server;
  OpenAiImages() {
    endpoint_override("openai", server.base_url() + "/v1");
    EXPECT_TRUE(secret_store_set("media-openai-key", "sk-img"));
    server.route("POST", "/v1/images/generations", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string prompt = json_parse(req.body).value_or(Json())["prompt"].get<std::string>();
      if (prompt == "as url") {
        res.set_content(Json{{"data", {{{"url", server.base_url() + "/pic.png"}}}}}.dump(), "application/json");
      } else if (prompt == "as missing url") {
        res.set_content(Json{{"data", {{{"url", server.base_url() + "/gone.png"}}}}}.dump(), "application/json");
      } else if (prompt == "refused") {
        res.status = 401;
        res.set_content(R"({"error":{"message":"Invalid key"}})", "application/json");
      } else if (prompt == "html") {
        res.status = 500;
        res.set_content("<html>oops</html>", "text/html");
      } else if (prompt == "empty") {
        res.set_content(R"({"data":[]})", "application/json");
      } else {
        res.set_content(Json{{"data", {{{"b64_json", base64_encode(as_bytes("PNGDATA"))}}}}}.dump(), "application/json");
      }
    });
    server.route("GET", "/pic.png", [](const httplib::Request&, httplib::Response& res) { res.set_content("URLPNG", "image/png"); });
    server.route("GET", "/gone.png", [](const httplib::Request&, httplib::Response& res) {
      // The page has a body on purpose: only the status tells it from a picture.
      res.status = 404;
      res.set_content("<html>not found</html>", "text/html");
    });
  }
  // Removes the key and points the endpoint back at the public address, so that later tests do not
  // talk to a stopped server.
  ~OpenAiImages() {
    secret_store_delete("media-openai-key");
    endpoint_override("openai", "https://api.openai.com/v1");
  }
};

// Supplies the user and the tokens that kestrova_services_ready looks for; the third condition,
// the switch, comes from the configuration. The helper returns void because the ASSERT macros
// require it.
void sign_in(AppCore& core) {
  auto session = core.remote->session.lock();
  ASSERT_TRUE(session);
  **session = AuthSession{"access", "refresh", User{"u1", "a@b.c", "A", std::nullopt}};
  ASSERT_TRUE(core.connector);
  // Saved as a connection does: for the service address that issued them.
  connector_tokens_save(*core.connector, Tokens{"c", "a", std::nullopt, 0});
}
}  // namespace

TEST(ImageTool, PromptAndProviderChecks) {
  TestCore t;
  AppConfig config = app_config_default();
  Cancel cancel;
  // Folds both outcomes into one string, so that each check is a plain comparison.
  auto run = [&](Json input) {
    auto made = image_tool_run(*t.core, config, input, std::nullopt, cancel);
    return made ? std::string("ok") : made.error();
  };
  EXPECT_EQ(run({{"prompt", "   "}}), "prompt is required");
  // "é" takes two bytes in UTF-8, so a limit counted in bytes would refuse this prompt. Getting
  // the no-provider message instead shows that the length check was passed, as neither a key nor a
  // sign-in exists yet.
  std::string long_prompt;
  for (int i = 0; i < 4000; ++i) long_prompt += "é";
  EXPECT_EQ(run({{"prompt", long_prompt}}), kNoProvider) << "4000 characters must pass the length check";
  EXPECT_EQ(run({{"prompt", long_prompt + "é"}}), "Keep the prompt under 4000 characters");

  // An explicit choice of OpenAI without a key gives nothing, even with the connector ready;
  // "auto" takes the connector when both are available.
  EXPECT_EQ(image_provider_pick("openai", true, false), std::nullopt);
  EXPECT_EQ(image_provider_pick("auto", true, true), std::optional<std::string>("kestrova"));
  sign_in(*t.core);
  EXPECT_TRUE(kestrova_services_ready(*t.core, config));
  // User and tokens are still in place, so the switch alone must turn the answer to false.
  config.connector_enabled = false;
  EXPECT_FALSE(kestrova_services_ready(*t.core, config));
  secret_store_delete("connector-tokens");
}

TEST(ImageTool, OpenAiImagesAndTheirErrors) {
  TestCore t;
  OpenAiImages fake;
  AppConfig config = app_config_default();
  Cancel cancel;
  auto run = [&](Json input) { return image_tool_run(*t.core, config, input, std::nullopt, cancel); };

  // The blanks around the prompt and the unknown ratio are deliberate: the request checked below
  // must carry the trimmed prompt and the default size.
  auto made = run({{"prompt", " a red fox "}, {"aspect_ratio", "21:9"}});
  ASSERT_TRUE(made) << made.error();
  const fs::path png = media_first_path(*made).value_or("");
  EXPECT_EQ(*made, "Generated an image with OpenAI gpt-image-2.\nSaved to " + png.string() + "\nMEDIA: " + png.string());
  EXPECT_EQ(slurp(png), "PNGDATA");
  // The last recorded request is the generation itself, since a base64 answer needs no download.
  const RecordedRequest sent = fake.server.requests().back();
  EXPECT_EQ(sent.header("authorization").value_or(""), "Bearer sk-img");
  EXPECT_EQ(sent.header("user-agent").value_or(""), "KestrovaAgent/0.1.2");
  EXPECT_EQ(json_parse(sent.body).value_or(Json()),
            (Json{{"model", "gpt-image-2"}, {"n", 1}, {"prompt", "a red fox"}, {"size", "1024x1024"}}));
  ASSERT_TRUE(run({{"prompt", "wide"}, {"aspect_ratio", "16:9"}}));
  EXPECT_EQ(json_parse(fake.server.requests().back().body).value_or(Json())["size"], "1536x1024");

  made = run({{"prompt", "as url"}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(slurp(media_first_path(*made).value_or("")), "URLPNG");

  EXPECT_EQ(error_of(run({{"prompt", "as missing url"}})), "Downloading the image answered HTTP 404")
      << "an error page was saved as a picture";
  EXPECT_EQ(error_of(run({{"prompt", "refused"}})), "OpenAI images answered HTTP 401 Invalid key");
  // The status is 500, yet the message speaks of JSON, because the body is parsed before the
  // status is checked.
  EXPECT_EQ(error_of(run({{"prompt", "html"}})), "OpenAI images: the answer is not JSON");
  EXPECT_EQ(error_of(run({{"prompt", "empty"}})), "OpenAI returned no image");
  // Runs after all the failures above, so a file created before its bytes had arrived would show
  // up here with size zero.
  for (const auto& entry : fs::directory_iterator(t.core->workspace_dir / "media"))
    EXPECT_GT(fs::file_size(entry.path()), 0u) << "an empty file was left for a failed image: " << entry.path();
}

TEST(ImageTool, TheMakersGenerationIsPolled) {
  TestCore t;
  sign_in(*t.core);
  AppConfig config = app_config_default();
  Cancel cancel;
  std::vector<std::pair<std::string, Json>> calls;
  std::vector<std::expected<ConnectorCallResult, std::string>> answers;
  // Hands out the queued answers in order and records each call. Once the queue is empty it keeps
  // saying "processing", which lets a test run into the poll limit.
  ConnectorCall fake = [&](std::string_view tool, const Json& args) -> std::expected<ConnectorCallResult, std::string> {
    calls.emplace_back(std::string(tool), args);
    if (answers.empty()) return ConnectorCallResult{R"({"status":"processing"})", false};
    auto next = answers.front();
    answers.erase(answers.begin());
    return next;
  };
  auto run = [&](Json input) { return image_tool_run(*t.core, config, input, std::nullopt, cancel, fake); };

  answers = {ConnectorCallResult{"Started generation gen_Ab-1_x.", false}};
  EXPECT_EQ(error_of(run({{"prompt", "cat"}, {"aspect_ratio", "3:2"}})),
            "The Kestrova image is still being made (generation gen_Ab-1_x). Ask again later. {\"status\":\"processing\"}");
  // One call to start the generation plus the six polls.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].second, (Json{{"aspect_ratio", "3:2"}, {"count", 1}, {"prompt", "cat"}}));
  EXPECT_EQ(calls[1].second, (Json{{"generation_id", "gen_Ab-1_x"}, {"wait_seconds", 50}}));

  calls.clear();
  // The first poll is completed but has no assets, so polling goes on. The second names a video,
  // which generation_read drops, and a plain http address, which ends the polling but is skipped
  // at download. That leaves three calls, no file and no network access.
  answers = {ConnectorCallResult{"gen_1", false},
             ConnectorCallResult{R"({"status":"completed","assets":[]})", false},
             ConnectorCallResult{R"({"status":"completed","assets":[{"type":"video","url":"https://v/x.mp4"},{"type":"image","url":"http://plain/x.png"}]})", false}};
  EXPECT_EQ(run({{"prompt", "dog"}, {"aspect_ratio", "21:9"}}).value_or(""),
            "Generated 0 images with Kestrova (credits were charged to the Kestrova account).");
  // The unknown ratio is left out of the arguments, not passed on.
  EXPECT_EQ(calls[0].second, (Json{{"count", 1}, {"prompt", "dog"}}));
  EXPECT_EQ(calls.size(), 3u);

  // The text is not JSON and holds an address as well as the word "FAILED"; the failure must win.
  answers = {ConnectorCallResult{"gen_2", false}, ConnectorCallResult{"Generation FAILED: https://x/y.png", false}};
  EXPECT_EQ(error_of(run({{"prompt", "dog"}})), "Kestrova image generation failed: Generation FAILED: https://x/y.png");
  // When the JSON carries an error text, the message shows that text alone and not the whole
  // answer.
  answers = {ConnectorCallResult{"gen_3", false}, ConnectorCallResult{R"({"status":"failed","error":"quota"})", false}};
  EXPECT_EQ(error_of(run({{"prompt", "dog"}})), "Kestrova image generation failed: quota");
  answers = {ConnectorCallResult{"no id here", false}};
  EXPECT_EQ(error_of(run({{"prompt", "dog"}})), "Kestrova did not return a generation id: no id here");
  answers = {ConnectorCallResult{"out of credits", true}};
  EXPECT_EQ(error_of(run({{"prompt", "dog"}})), "Kestrova image generation failed: out of credits");
  // An error of the call itself is passed on unchanged, unlike an answer flagged as an error,
  // which gets the prefix seen above.
  answers = {std::unexpected(std::string("Connect Kestrova services first"))};
  EXPECT_EQ(error_of(run({{"prompt", "dog"}})), "Connect Kestrova services first");
  secret_store_delete("connector-tokens");

  // The rows pit content type against address: ".JPG" before a query beats image/png, a ".jpg"
  // inside the query is ignored, image/jpeg beats ".png", and with no hint from either side the
  // result is png.
  struct Ext {
    std::string type, url, ext;
  } exts[] = {{"image/png", "https://cdn/x/PIC.JPG?sig=1", "jpg"}, {"image/webp", "https://cdn/x", "webp"},
              {"", "https://cdn/x.webp?a.jpg", "webp"},            {"image/jpeg", "https://cdn/x.png", "jpg"},
              {"application/octet-stream", "https://cdn/x", "png"}};
  for (const Ext& e : exts) EXPECT_EQ(image_extension_for(e.type, e.url), e.ext) << e.type << " " << e.url;
}
