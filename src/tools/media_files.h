// The files that the screenshot, image and speech tools save: where they go, how they are named, how a
// tool result names them ("MEDIA: " lines), how the interface gets one back for preview, and the HTTP
// client of the media services.
//
// A media file is created exclusively when it is named, so two tools naming a file in the same second
// never write into one file: on a clash of name and tag a new tag is drawn.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/result.h"

inline constexpr std::string_view kMediaLinePrefix = "MEDIA: ";
inline constexpr std::uintmax_t kMediaPreviewLimit = 26'214'400;  // 25 MiB; a file of exactly this size passes
inline constexpr long kMediaRequestTimeoutMs = 240'000;           // each whole request of the media client
inline constexpr std::string_view kMediaUserAgent = "KestrovaAgent/0.1.2";

// "kestrova-media" in the run's working folder, else "media" in the workspace folder. Creates nothing.
std::filesystem::path media_dir(const std::filesystem::path& workspace, const std::optional<std::string>& workdir);

// Creates the media folder (with its parents) and a new empty file "{prefix}-{%Y%m%d-%H%M%S}-{tag}.{ext}"
// in it, the tag being four random hexadecimal digits; answers its path, or "Cannot create {}: {}".
std::expected<std::filesystem::path, std::string> media_file_path(const std::filesystem::path& dir,
                                                                  std::string_view prefix, std::string_view ext);
// Replaces the content of a file named by media_file_path; the system's error text on failure.
std::expected<void, std::string> media_file_write(const std::filesystem::path& path, std::string_view bytes);

// "MEDIA: " and the path.
std::string media_line(const std::filesystem::path& path);
// The path of the first line of the text that begins with "MEDIA: " (a "\r" before the line end dropped).
std::optional<std::string> media_first_path(std::string_view text);

// The preview type by the name's extension, compared in lower case; none for other types.
std::optional<std::string_view> media_mime_type(const std::filesystem::path& path);
// Whether the folder's components are a prefix of the path's components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// "data:{type};base64,{content}" of a saved media file, or the reason it cannot be shown. The rules on the
// place and the type are checked on the path as given and again on the file it resolves to, so a link
// named like a picture in a media folder never exposes a file elsewhere.
std::expected<std::string, std::string> media_read_data_url(std::string_view path, const std::filesystem::path& workspace);

// The HTTP client of the image and speech services; requests add kMediaRequestTimeoutMs themselves.
[[nodiscard]] Result<HttpClient> media_http_client();
