// Installing signal-cli: the newest release's Linux native archive is downloaded into signal/download with
// "signal-setup" progress events, checked against the SHA-256 digest the release lists for it, unpacked
// with tar into signal/cli (replacing what was there), made executable and its version recorded in
// signal/cli/version.txt. An archive whose digest is missing or does not match is never unpacked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "platform/json.h"

// One "signal-setup" event: stage, percent (absent for null), text.
using SignalSetupEmit = std::function<void(std::string_view stage, std::optional<int> percent, std::string_view text)>;

struct SignalAsset {
  std::string version;
  std::string url;
  std::optional<std::string> digest;  // the release's "digest" of the asset, as listed ("sha256:...")
};

// "signal-cli-{version}-Linux-native.tar.gz" of the release whose "tag_name" (leading "v"s removed) is the
// version; none without a string tag, a matching asset or its download address.
std::optional<SignalAsset> signal_cli_asset_pick(const Json& release);
// The latest-release address of the release source.
std::string signal_release_url();

// Downloads into `destination`, sending progress with `stage` and `label`; answers the archive's SHA-256
// in lower-case hex, or the failure sentence. A fired `cancel` (the program's exit) ends the transfer.
std::expected<std::string, std::string> signal_setup_download(const std::string& url,
                                                              const std::filesystem::path& destination,
                                                              std::string_view stage, std::string_view label,
                                                              const SignalSetupEmit& emit,
                                                              const Cancel* cancel = nullptr);
// Whether the listed digest ("sha256:" and 64 hex digits, either case) names this SHA-256; the failure
// sentence otherwise (none listed, another algorithm, a mismatch).
std::expected<void, std::string> signal_digest_check(const std::optional<std::string>& listed,
                                                     std::string_view actual_hex);
// Replaces `destination` with the archive's content, through tar.
std::expected<void, std::string> archive_unpack(const std::filesystem::path& archive,
                                                const std::filesystem::path& destination,
                                                const Cancel* cancel = nullptr);
// The whole installation into the data folder; the installed version or the failure sentence. Sends the
// events up to (not including) "done" or "error". A fired `cancel` ends every wait.
std::expected<std::string, std::string> signal_install_run(const std::filesystem::path& data_dir,
                                                           const SignalSetupEmit& emit,
                                                           const Cancel* cancel = nullptr);

// The process-wide flag of a running installation: true when it was already set.
bool signal_installing_swap(bool value);
bool signal_installing();
// The text of signal/cli/version.txt, trimmed; none when it cannot be read.
std::optional<std::string> signal_installed_version(const std::filesystem::path& data_dir);
