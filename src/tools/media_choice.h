// Which media back ends and browser the tools would use: the OpenAI key for media, the image back end,
// and the browser program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The secret "media-openai-key", else "openai-api-key" when the OpenAI base address (every trailing "/"
// removed) is the official one; absent otherwise.
std::optional<std::string> media_openai_key(std::string_view openai_base_url);
// "kestrova", "openai" or none, from the image setting and what is usable.
std::optional<std::string> image_provider_pick(std::string_view setting, bool kestrova_ready, bool openai_key);
// A configured path that is not blank is the only candidate (an existing regular file); otherwise the
// first known Chromium-family program on PATH.
std::optional<std::filesystem::path> browser_executable_find(const std::optional<std::string>& configured);
