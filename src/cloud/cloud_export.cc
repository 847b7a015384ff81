// The way back from the cloud: asking for an export, downloading the newest one (address and key checked
// first), and saving a copy of it for the user.
#include "cloud/account_seam.h"
#include "cloud/cloud.h"
#include "platform/file_write.h"


Result<Json> cloud_request_export(AppCore& core) {
  return remote_request(core,
                        RemoteRequest{.method = "POST",
                                      .path = "/api/agent/cloud/bundle/export",
                                      .body = Json::object(),
                                      .timeout_ms = 20000},
                        nullptr);
}

Result<Bundle> cloud_export_download(AppCore& core) {
  const Json latest = TRY(remote_request(
      core, RemoteRequest{.method = "GET", .path = "/api/agent/cloud/bundle/export/latest", .timeout_ms = 20000},
      nullptr));
  if (!latest.is_object() || !latest.contains("url") || !latest["url"].is_string()) return fail_internal("no url");
  const Aes256Key key = TRY(bundle_key_read(latest.value("keyHex", Json())));
  const std::string url = latest["url"].get<std::string>();
  if (!storage_address_allowed(url)) return fail("BAD_DOWNLOAD_URL", "Unexpected download address", 502);
  // Nothing the move makes is larger than its text limit plus the sealing.
  const std::string sealed = TRY(storage_download(url, kBundleMaxText + kBundleOverhead));
  const std::string text = TRY(bundle_open(sealed, key));
  return bundle_parse(text);
}

Result<void> cloud_save_export(AppCore& core, const std::string& path) {
  Bundle bundle = TRY(cloud_export_download(core));
  // The copy is for the user's files: keys and tokens stay out of it.
  bundle.secrets.reset();
  const std::string text = TRY(bundle_write_pretty(bundle));
  return file_write_replace(std::filesystem::path(path), text, FileAccess::OwnerOnly);
}
