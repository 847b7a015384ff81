/*
 * Settles by fixed precedence which OpenAI key, image back end and browser the media tools get,
 * answering nullopt where none is usable. The three functions share no state: settings come in as
 * arguments, and only the key lookup reads the secret store.
 */
#include "tools/media_choice.h"

#include <sys/stat.h>

#include "platform/process.h"
#include "platform/text.h"
#include "storage/secret_store.h"

namespace {
constexpr std::string_view kOfficialOpenAiBase = "https://api.openai.com/v1";
// Order is preference: the first name found on PATH wins.
constexpr std::string_view kBrowserPrograms[] = {
    "google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "microsoft-edge",
    "microsoft-edge-stable", "brave-browser",
};
}  // namespace

std::optional<std::string> media_openai_key(std::string_view openai_base_url) {
  if (auto key = secret_store_get("media-openai-key")) return key;
  // With any other base address the general key is withheld, so it is not offered to a different
  // server.
  if (trim_trailing_slashes(openai_base_url) == kOfficialOpenAiBase) return secret_store_get("openai-api-key");
  return std::nullopt;
}

std::optional<std::string> image_provider_pick(std::string_view setting, bool kestrova_ready, bool openai_key) {
  // A back end chosen by name is not swapped for the other: "openai" without a key gives none even
  // when kestrova_ready is true.
  if (setting == "openai") return openai_key ? std::optional<std::string>("openai") : std::nullopt;
  if (setting == "kestrova") return kestrova_ready ? std::optional<std::string>("kestrova") : std::nullopt;
  if (kestrova_ready) return "kestrova";
  if (openai_key) return "openai";
  return std::nullopt;
}

std::optional<std::filesystem::path> browser_executable_find(const std::optional<std::string>& configured) {
  if (configured && !trim(*configured).empty()) {
    std::string path(trim(*configured));
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::filesystem::path(path);
    return std::nullopt;
  }
  for (std::string_view name : kBrowserPrograms)
    if (auto found = program_find_on_path(name)) return found;
  return std::nullopt;
}
