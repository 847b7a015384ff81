// The public skills gallery of the maker's service: a page of skills and one skill, read without sign-in
// and passed to the interface unchanged.
#pragma once

#include <optional>
#include <string>

#include "app/remote_client.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/url.h"

struct GalleryQuery {
  std::optional<std::string> q, category, sort, cursor;
};

// The listing's query pairs: limit 24, then whichever of q, category, sort and cursor are usable.
FormPairs gallery_query_pairs(const GalleryQuery& query);
// "/api/skills/" followed by 0 to 80 of a-z, 0-9 and "-".
bool gallery_path_allowed(std::string_view path);
// The one gallery request: PATH_NOT_ALLOWED 400 for a path outside the rule, nothing sent.
[[nodiscard]] Result<Json> skills_gallery_get(RemoteClient& client, const std::string& path, const FormPairs& pairs);
[[nodiscard]] Result<Json> gallery_skills(RemoteClient& client, const GalleryQuery& query);
[[nodiscard]] Result<Json> gallery_skill(RemoteClient& client, const std::string& slug);
