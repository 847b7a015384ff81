/*
 * Keeps a constant table of provider presets and answers lookups by scanning it in order. Its rows
 * only view string literals and arrays of static storage, so the spans and pointers handed out
 * stay valid while the program runs and are never freed by a caller. The key name goes through the
 * same id lookup.
 */
#include "storage/provider_presets.h"

#include <array>

namespace {
using Header = std::pair<std::string_view, std::string_view>;

constexpr ProviderEndpoint kOpenRouter[] = {{"default", "https://openrouter.ai/api/v1"}};
constexpr ProviderEndpoint kOllama[] = {{"default", "http://localhost:11434/v1"}};
constexpr ProviderEndpoint kLmStudio[] = {{"default", "http://localhost:1234/v1"}};
constexpr ProviderEndpoint kZai[] = {{"default", "https://api.z.ai/api/paas/v4"},
                                     {"coding", "https://api.z.ai/api/coding/paas/v4"}};
constexpr ProviderEndpoint kDeepSeek[] = {{"default", "https://api.deepseek.com"}};
constexpr ProviderEndpoint kGemini[] = {{"default", "https://generativelanguage.googleapis.com/v1beta/openai"}};
constexpr ProviderEndpoint kGroq[] = {{"default", "https://api.groq.com/openai/v1"}};
constexpr ProviderEndpoint kMistral[] = {{"default", "https://api.mistral.ai/v1"}};
constexpr ProviderEndpoint kXai[] = {{"default", "https://api.x.ai/v1"}};

constexpr Header kOpenRouterHeaders[] = {{"HTTP-Referer", "https://corvane.app"},
                                         {"X-OpenRouter-Title", "Corvane"}};

// Rows are filled by position: the last two flags are `local` and `ollama_models`. The size is
// written out, so a new row needs a larger number, and a removed row a smaller one, or an empty
// preset would remain that matches an empty id.
const std::array<ProviderPreset, 9> kPresets = {{
    {"openrouter", kOpenRouter, "anthropic/claude-sonnet-5.5", "?supported_parameters=tools", kOpenRouterHeaders,
     false, false},
    {"ollama", kOllama, "", "", {}, true, true},
    {"lmstudio", kLmStudio, "", "", {}, true, false},
    {"zai", kZai, "glm-5.3", "", {}, false, false},
    {"deepseek", kDeepSeek, "deepseek-flash", "", {}, false, false},
    {"gemini", kGemini, "gemini-3.8-flash", "", {}, false, false},
    {"groq", kGroq, "", "", {}, false, false},
    {"mistral", kMistral, "mistral-large-latest", "", {}, false, false},
    {"xai", kXai, "grok-4.7", "", {}, false, false},
}};
}  // namespace

std::span<const ProviderPreset> provider_presets() { return kPresets; }

const ProviderPreset* provider_preset_find(std::string_view id) {
  for (const ProviderPreset& preset : kPresets)
    if (preset.id == id) return &preset;
  return nullptr;
}

std::optional<std::string> provider_key_name(std::string_view id) {
  const ProviderPreset* preset = provider_preset_find(id);
  // The null test must come first. "groq" gives "provider-key:groq"; "ollama" is local and gives
  // none.
  if (!preset || preset->local) return std::nullopt;
  return "provider-key:" + std::string(preset->id);
}
