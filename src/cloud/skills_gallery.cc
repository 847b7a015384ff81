/*
 * Builds and sends the gallery's two reads, the listing and a single skill. Both go through
 * skills_gallery_get, which checks the path before it calls the remote client, so a slug outside
 * the rule ends in an error and no request. Listing values that cannot be used are dropped instead
 * of refused, which leaves the listing with fewer filters.
 */
#include "cloud/skills_gallery.h"

#include <algorithm>

#include "cloud/remote.h"
#include "platform/text.h"

namespace {
constexpr std::string_view kGalleryPath = "/api/skills/";
constexpr std::size_t kMaxSlug = 80;
constexpr std::size_t kMaxQueryChars = 100;
constexpr std::size_t kMaxCursor = 500;
constexpr std::string_view kCategories[] = {"research", "writing", "image", "slides", "video", "webpage"};
constexpr std::string_view kSorts[] = {"popular", "latest"};

// The match is exact, case included: "Research" is not in kCategories.
template <std::size_t N>
bool one_of(const std::string& value, const std::string_view (&list)[N]) {
  return std::ranges::find(list, value) != std::end(list);
}
}  // namespace

FormPairs gallery_query_pairs(const GalleryQuery& query) {
  FormPairs pairs = {{"limit", "24"}};
  if (query.q) {
    // Trimming comes before the cut, so outer spaces do not use up the 100 characters; a blank
    // search ends up empty and is left out.
    std::string q = truncate_chars(trim(*query.q), kMaxQueryChars);
    if (!q.empty()) pairs.emplace_back("q", std::move(q));
  }
  if (query.category && one_of(*query.category, kCategories)) pairs.emplace_back("category", *query.category);
  if (query.sort && one_of(*query.sort, kSorts)) pairs.emplace_back("sort", *query.sort);
  // A cursor that is too long is dropped whole, since a shortened one would no longer be the
  // cursor given.
  if (query.cursor && !query.cursor->empty() && query.cursor->size() <= kMaxCursor)
    pairs.emplace_back("cursor", *query.cursor);
  return pairs;
}

bool gallery_path_allowed(std::string_view path) {
  if (!path.starts_with(kGalleryPath)) return false;
  const std::string_view slug = path.substr(kGalleryPath.size());
  // all_of holds for an empty slug, which is how the listing's bare prefix passes.
  return slug.size() <= kMaxSlug && std::ranges::all_of(slug, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

Result<Json> skills_gallery_get(RemoteClient& client, const std::string& path, const FormPairs& pairs) {
  // The path is checked before the query is joined on, as "?" and "=" would break the rule.
  if (!gallery_path_allowed(path)) return fail("PATH_NOT_ALLOWED", "This request is not allowed", 400);
  return remote_get_public(client, pairs.empty() ? path : path + "?" + form_encode(pairs));
}

Result<Json> gallery_skills(RemoteClient& client, const GalleryQuery& query) {
  return skills_gallery_get(client, std::string(kGalleryPath), gallery_query_pairs(query));
}

Result<Json> gallery_skill(RemoteClient& client, const std::string& slug) {
  return skills_gallery_get(client, std::string(kGalleryPath) + slug, {});
}
