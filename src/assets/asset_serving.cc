/*
 * Turns a request path into a complete answer from the embedded interface files. The path is
 * normalised and tried against a short list of keys, and the file found gets its content type and,
 * for pages, a policy header built from that page's script hashes. A separate step can write JSON
 * into a page's head before it is shown. No state is kept between calls.
 */
#include "assets/asset_serving.h"

#include <array>

#include "assets/content_policy.h"
#include "platform/text.h"
#include "platform/url.h"

namespace {
constexpr std::string_view kIndex = "index.html";

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};
constexpr TypeByExtension kTypes[] = {
    {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
    {".mjs", "text/javascript"},   {".css", "text/css"},           {".json", "application/json"},
    {".map", "application/json"},  {".svg", "image/svg+xml"},      {".png", "image/png"},
    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
    {".webp", "image/webp"},       {".ico", "image/x-icon"},       {".woff2", "font/woff2"},
    {".woff", "font/woff"},        {".ttf", "font/ttf"},           {".otf", "font/otf"},
    {".wasm", "application/wasm"}, {".txt", "text/plain"},         {".webmanifest", "application/manifest+json"},
    {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},          {".mp4", "video/mp4"},
};

// Binary signatures are compared at the very start of the data. The markup checks first skip
// surrounding white space, look only at the first 512 bytes and ignore case for the opening tag.
// An XML prolog alone is not enough: "<svg" must also occur within that window, in lower case.
std::string_view sniff_type(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("wOF2")) return "font/woff2";
  if (bytes.starts_with("wOFF")) return "font/woff";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (bytes.starts_with("GIF8")) return "image/gif";
  const std::string_view head = trim(bytes.substr(0, 512));
  const std::string lower = to_lower_ascii(head.substr(0, 64));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) return "text/html";
  if (lower.starts_with("<svg") || (lower.starts_with("<?xml") && head.find("<svg") != std::string_view::npos))
    return "image/svg+xml";
  return "application/octet-stream";
}

bool is_text_type(std::string_view type) {
  return type.starts_with("text/") || type == "image/svg+xml" || type == "application/json" ||
         type == "application/manifest+json";
}
}  // namespace

std::string asset_content_type(std::string_view name, std::string_view bytes) {
  const std::string lower = to_lower_ascii(name);
  std::string type;
  // Each extension holds one dot, at its front, so at most one entry can match a name and the
  // table's order does not matter.
  for (const TypeByExtension& entry : kTypes)
    if (lower.ends_with(entry.extension)) type = entry.type;
  if (type.empty()) type = sniff_type(bytes);
  if (is_text_type(type)) type += "; charset=utf-8";
  return type;
}

AssetLookup asset_lookup(const EmbeddedUiAssets& assets, std::string_view request_path) {
  // The slash goes before decoding, so a trailing "%2F" is kept as part of the name.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  const std::string path = percent_decode_lossy(request_path);
  AssetLookup lookup;
  lookup.name = path.empty() ? std::string(kIndex) : (path.starts_with('/') ? path.substr(1) : path);
  // The order is the precedence: "/docs" tries "/docs", "/docs.html", "/docs/index.html" and then
  // "/index.html".
  const std::array<std::string, 4> keys = {
      str_cat({"/", lookup.name}),
      str_cat({"/", lookup.name, ".html"}),
      str_cat({"/", lookup.name, "/index.html"}),
      str_cat({"/", kIndex}),
  };
  for (const std::string& key : keys) {
    if (auto bytes = asset_get(assets, key)) {
      lookup.found = true;
      lookup.key = key;
      lookup.bytes = std::move(*bytes);
      return lookup;
    }
  }
  return lookup;
}

AssetAnswer asset_answer(const EmbeddedUiAssets& assets, std::string_view request_path, std::string_view origin) {
  AssetAnswer answer;
  AssetLookup lookup = asset_lookup(assets, request_path);
  // The start page is the last key tried, so this is reached only when that page is itself absent
  // or does not decode.
  if (!lookup.found) {
    answer.status = 500;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "asset not found: " + lookup.name;
    return answer;
  }
  // The type follows the key found, not the path asked for: "/settings" answered by "/index.html"
  // is HTML. This has to come before the bytes are moved into the body.
  answer.content_type = asset_content_type(lookup.key, lookup.bytes);
  if (lookup.key.ends_with(".html")) {
    const std::vector<std::string> hashes = asset_page_hashes(assets, lookup.key);
    answer.headers.emplace_back("Content-Security-Policy", content_security_policy(hashes));
  }
  answer.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  answer.body = std::move(lookup.bytes);
  return answer;
}

std::string page_with_first_answers(std::string page, std::string_view answers) {
  const std::size_t head_end = page.find("</head>");
  if (head_end == std::string::npos) return page;
  std::string block = R"(<script type="application/json" id="first-answers">)";
  block.reserve(block.size() + answers.size() + 16);
  for (char c : answers) {
    if (c == '<')
      block += "\\u003c";
    else if (c == '>')
      block += "\\u003e";
    else if (c == '&')
      block += "\\u0026";
    else
      block += c;
  }
  block += "</script>";
  page.insert(head_end, block);
  return page;
}
