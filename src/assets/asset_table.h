// The interface's files inside the program: each file of the interface build, Brotli-compressed at build
// time and embedded by the assembler, looked up by its URL path. The tables are static and immutable, so
// any thread may read them without a lock; every read decodes its file anew into a fresh buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One file: its asset key (the URL path with its leading "/") and its compressed bytes.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
};

// The hashes ("'sha256-...'") of inline scripts in one page.
struct PageScriptHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

struct EmbeddedUiAssets {
  std::span<const EmbeddedAsset> files;  // sorted by key, byte order
  // Hashes of the scripts the host injects into every page, for the policy's script-src.
  std::vector<std::string> global_script_hashes;
  std::span<const PageScriptHashes> pages;  // sorted by key
};

// The files the build embedded; defined by the generated table that only the desktop program links.
EmbeddedUiAssets embedded_ui_assets();

// The entry with exactly this key (no case folding, no normalisation), or null. Never allocates.
const EmbeddedAsset* asset_find(const EmbeddedUiAssets& assets, std::string_view key);
// The decoded bytes, or nothing when the key is absent or its stream does not decode.
std::optional<std::string> asset_get(const EmbeddedUiAssets& assets, std::string_view key);
// Every file that decodes, as (key, decoded bytes), in key order.
void asset_for_each(const EmbeddedUiAssets& assets,
                    const std::function<void(std::string_view key, const std::string& bytes)>& fn);
// The global script hashes followed by the page's own.
std::vector<std::string> asset_page_hashes(const EmbeddedUiAssets& assets, std::string_view key);

// The whole Brotli stream decoded, or nothing when it is corrupt or cut short.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> compressed);
