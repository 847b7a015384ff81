/*
 * Decompresses embedded files on demand and finds them, and the script hashes of single pages, by
 * binary search on the key. A read by key goes through the shared search to an entry, and the
 * entry's bytes are then decoded into a new string. An absent key and a stream that does not
 * decode give asset_get the same empty answer. Both tables must be sorted by key in byte order, or
 * present entries would be missed.
 */
#include "assets/asset_table.h"

#include <algorithm>

#include <brotli/decode.h>

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(compressed.size());
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // Keeps at least 1024 bytes free before each pass. A buffer of 5000 with 200 left grows to at
    // least 10000; a tiny one jumps to at least 4096.
    if (out.capacity() - out.size() < 1024) out.reserve(std::max<std::size_t>(out.capacity() * 2, 4096));
    const std::size_t used = out.size();
    out.resize(out.capacity());
    std::size_t avail_out = out.size() - used;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Cuts off the tail the decoder left unfilled, so the size is again the number of decoded
    // bytes and the next pass appends there.
    out.resize(out.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that stops early asks for more input that will never come: it counts as corrupt, and so
  // do bytes left over after the end of the stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

namespace {
template <class Entry>
const Entry* find_sorted(std::span<const Entry> entries, std::string_view key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  // The search stops at the first key not less than the wanted one, which may be a greater key or
  // the end.
  return it != entries.end() && it->key == key ? &*it : nullptr;
}
}  // namespace

const EmbeddedAsset* asset_find(const EmbeddedUiAssets& assets, std::string_view key) {
  return find_sorted(assets.files, key);
}

std::optional<std::string> asset_get(const EmbeddedUiAssets& assets, std::string_view key) {
  const EmbeddedAsset* entry = asset_find(assets, key);
  if (!entry) return std::nullopt;
  return brotli_decode(entry->compressed);
}

void asset_for_each(const EmbeddedUiAssets& assets,
                    const std::function<void(std::string_view key, const std::string& bytes)>& fn) {
  for (const EmbeddedAsset& entry : assets.files)
    if (auto bytes = brotli_decode(entry.compressed)) fn(entry.key, *bytes);
}

std::vector<std::string> asset_page_hashes(const EmbeddedUiAssets& assets, std::string_view key) {
  // A page without an entry of its own still gets the global hashes.
  std::vector<std::string> out = assets.global_script_hashes;
  if (const PageScriptHashes* page = find_sorted(assets.pages, key))
    for (std::string_view hash : page->hashes) out.emplace_back(hash);
  return out;
}
