// The transfers of sealed bundles to and from the storage addresses the service hands out: each on an
// HTTP client made for that one request, so neither the sign-in header nor the service's user agent
// goes along, with 600 seconds for the whole request.
#include <fmt/format.h>

#include "cloud/cloud.h"
#include "cloud/remote.h"
#include "platform/endpoints.h"
#include "platform/http_client.h"

namespace {
constexpr long kTransferTimeoutMs = 600'000;

std::string status_text(int status) {
  return fmt::format("{} {}", status, http_status_reason(status).value_or("<unknown status code>"));
}
}  // namespace

bool storage_address_allowed(std::string_view url) {
  const std::string origin = endpoint_url("cloud-storage");
  return origin.starts_with("https://") && url.size() > origin.size() && url.starts_with(origin) &&
         url[origin.size()] == '/';
}

Result<void> storage_upload(const std::string& url, const std::string& sealed) {
  auto client = http_client_new({});
  if (!client) return fail("UPLOAD_FAILED", client.error().message, 502);
  HttpRequest request{.method = "PUT",
                      .url = url,
                      .headers = {{"Content-Type", "application/octet-stream"}},
                      .body = sealed,
                      .timeout_ms = kTransferTimeoutMs};
  auto response = http_send(*client, request);
  if (!response) return fail("UPLOAD_FAILED", response.error().message, 502);
  if (response->status < 200 || response->status > 299)
    return fail("UPLOAD_FAILED", fmt::format("Upload failed ({})", status_text(response->status)), 502);
  return {};
}

Result<std::string> storage_download(const std::string& url, std::size_t max_bytes) {
  auto client = http_client_new({});
  if (!client) return fail("DOWNLOAD_FAILED", client.error().message, 502);
  HttpRequest request{.method = "GET", .url = url, .timeout_ms = kTransferTimeoutMs, .max_body = max_bytes};
  auto response = http_send(*client, request);
  if (!response) {
    if (response.error().code == "TOO_LARGE")
      return fail("DOWNLOAD_FAILED",
                  fmt::format("The export is larger than {} bytes, more than a cloud bundle can be", max_bytes), 502);
    return fail("DOWNLOAD_FAILED", response.error().message, 502);
  }
  if (response->status < 200 || response->status > 299)
    return fail("DOWNLOAD_FAILED", fmt::format("Download failed ({})", status_text(response->status)), 502);
  return std::move(response->body);
}
