// Answering the window's requests for interface files from the embedded table: the path rules with their
// fallbacks (any path that names no file answers the page, so a client-side route reloads the interface),
// the content type, and the policy header of every HTML answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_table.h"

struct AssetAnswer {
  int status = 200;  // 200, or 500 when nothing could be found
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The file a request path resolves to, or the name that was looked for when no key matched.
struct AssetLookup {
  bool found = false;
  std::string key;   // the key answered, when found
  std::string name;  // the requested file name after the path rules
  std::string bytes;  // the decoded file, when found
};

// Drops one trailing "/", percent-decodes (invalid UTF-8 replaced), then tries the name, the name +
// ".html", the name + "/index.html" and finally "index.html". A file whose stream does not decode counts
// as absent and the search goes on.
AssetLookup asset_lookup(const EmbeddedUiAssets& assets, std::string_view request_path);

// The whole answer to one request. `origin` is the window's own origin, sent back in
// Access-Control-Allow-Origin.
AssetAnswer asset_answer(const EmbeddedUiAssets& assets, std::string_view request_path, std::string_view origin);

// The content type from the file name, else from the leading bytes.
std::string asset_content_type(std::string_view name, std::string_view bytes);

// The page with the answers to its first calls written into it, so that it can draw without a round trip
// through the bridge: a JSON data block (not a script, so the content policy does not govern it) with the
// id "first-answers", placed before </head>. `answers` is a JSON object by command name. Every "<", ">"
// and "&" of the text is written as its \u escape, so no text inside an answer can end the block. A page
// without </head> is answered as it is.
std::string page_with_first_answers(std::string page, std::string_view answers);
