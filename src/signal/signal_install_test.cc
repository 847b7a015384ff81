/*
 * Exercises the installer against a release source on loopback, from picking an asset to the
 * recorded version. FakeRelease serves a listing and an archive and points the "signal-release"
 * endpoint at itself, so it must exist before the code under test asks for that address. The
 * picker, the digest check and the download are also called directly, while the installation tests
 * go through TestCore's "signal_install" call and then look at the answer, the files on disk and
 * the recorded "signal-setup" events.
 */
#include "signal/signal_install.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "gateway/bot_lifecycle.h"
#include "platform/endpoints.h"
#include "signal/signal_daemon.h"
#include "support/fake_http_server.h"
#include "support/fake_signal.h"
#include "support/temp_dir.h"
#include "support/test_core.h"

namespace fs = std::filesystem;

namespace {
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Hashes in one call, while the installer feeds its context piece by piece, so a match also shows
// that the pieces were added completely and in order.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A gzip tar holding the fake signal-cli at `inner` (a path inside the archive).
std::string archive_with_program(const std::string& inner) {
  TempDir work;
  const fs::path root = work.path() / "root";
  fs::create_directories((root / inner).parent_path());
  fs::copy_file(FakeSignal::program_source(), root / inner);
  fs::permissions(root / inner, fs::perms(0644));  // the installer makes it executable
  const fs::path archive = work.path() / "a.tar.gz";
  // With -C and "." the entries are stored relative to root, so `inner` is exactly where the
  // program lands below the unpack folder.
  const std::string command = fmt::format("tar -czf '{}' -C '{}' .", archive.string(), root.string());
  EXPECT_EQ(std::system(command.c_str()), 0);
  // Hands back the bytes rather than a path, so the result does not depend on the temporary
  // folder.
  return file_text(archive);
}

// The release source on loopback: the latest release and its archive.
struct FakeRelease {
  // The route handlers capture `this` and read `release`, `archive` and `chunked` when a request
  // arrives. A test can therefore change these fields after construction and before the call, but
  // the object must stay where it was built.
  FakeHttpServer server;
  std::string archive;
  Json release;
  bool chunked = false;

  explicit FakeRelease(std::string archive_bytes, std::string tag = "v0.13.12")
      : archive(std::move(archive_bytes)) {
    const std::string version = tag.substr(tag.find_first_not_of('v'));
    // The ".asc" neighbour comes first, with an address that has no route, so a picker matching
    // loosely would fail. It also puts the real archive at index 1, which the tests below rely on
    // when they alter the listing.
    release = {{"tag_name", tag},
               {"assets",
                {{{"name", "signal-cli-" + version + "-Linux-native.tar.gz.asc"},
                  {"browser_download_url", server.base_url() + "/wrong"}},
                 {{"name", "signal-cli-" + version + "-Linux-native.tar.gz"},
                  {"browser_download_url", server.base_url() + "/download/archive"},
                  {"digest", "sha256:" + sha256_hex(archive)}}}}};
    server.route("GET", "/repos/fake/signal-cli/releases/latest",
                 [this](const httplib::Request&, httplib::Response& res) {
                   res.set_content(json_dump(release), "application/json");
                 });
    server.route("GET", "/download/archive", [this](const httplib::Request&, httplib::Response& res) {
      if (!chunked) {
        res.set_content(archive, "application/gzip");
        return;
      }
      server.stream_reply(res, "application/gzip", [this](FakeStreamWriter& out) {
        // Pieces of 1,000 bytes, so an archive of 2,500,000 bytes goes out in 2,500 writes.
        for (std::size_t at = 0; at < archive.size(); at += 1000) out.write(std::string_view(archive).substr(at, 1000));
      });
    });
    endpoint_override("signal-release", server.base_url() + "/repos/fake/signal-cli");
  }
};

std::vector<Json> setup_events(const TestCore& t) {
  std::vector<Json> out;
  for (const auto& [name, payload] : t.events)
    if (name == "signal-setup") out.push_back(payload);
  return out;
}
}  // namespace

TEST(SignalAssetPick, TakesTheNativeArchiveOfTheTag) {
  // One well-formed asset shared by the cases, so each row differs in the tag or in the one field
  // it breaks.
  const Json asset = {{"name", "signal-cli-0.13.12-Linux-native.tar.gz"}, {"browser_download_url", "u"}, {"digest", "sha256:ab"}};
  struct Case {
    Json release;
    std::optional<std::string> version;
  };
  // Two "v"s and no "v" both lead to the asset. The rest give none: a tag for another version, a
  // numeric tag, no asset list, and an address that is not a string.
  const Case cases[] = {
      {{{"tag_name", "vv0.13.12"}, {"assets", {asset}}}, "0.13.12"},
      {{{"tag_name", "0.13.12"}, {"assets", {asset}}}, "0.13.12"},
      {{{"tag_name", "v0.13.13"}, {"assets", {asset}}}, std::nullopt},
      {{{"tag_name", 13}, {"assets", {asset}}}, std::nullopt},
      {{{"tag_name", "v0.13.12"}}, std::nullopt},
      {{{"tag_name", "v0.13.12"}, {"assets", {{{"name", asset["name"]}, {"browser_download_url", 5}}}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto picked = signal_cli_asset_pick(c.release);
    EXPECT_EQ(picked ? std::optional(picked->version) : std::nullopt, c.version) << c.release.dump();
  }
  EXPECT_EQ(signal_cli_asset_pick(cases[0].release)->digest, "sha256:ab");
}

TEST(SignalDigestCheck, OnlyAMatchingSha256Passes) {
  const std::string hex = sha256_hex("abc");
  EXPECT_TRUE(signal_digest_check("sha256:" + hex, hex));
  std::string upper = hex;
  // std::toupper is only defined for values that fit unsigned char, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(signal_digest_check("sha256:" + upper, hex));
  EXPECT_FALSE(signal_digest_check(std::nullopt, hex));
  // The digits are right but the prefix names another algorithm, which shows that the prefix is
  // compared and not merely skipped.
  EXPECT_FALSE(signal_digest_check("sha512:" + hex, hex));
  EXPECT_FALSE(signal_digest_check("sha256:" + sha256_hex("abd"), hex));
}

TEST(SignalInstall, InstallsTheReleaseWithItsEvents) {
  TestCore t;
  // The program lies two folders deep, which the installer has to reach both to set its mode and
  // to locate it.
  FakeRelease release(archive_with_program("signal-cli-0.13.12/bin/signal-cli"));
  auto answer = t.call("signal_install");
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ(*answer, "0.13.12");
  const fs::path cli = signal_cli_dir(t.core->data_dir);
  EXPECT_EQ(file_text(cli / "version.txt"), "0.13.12");
  const fs::path program = cli / "signal-cli-0.13.12/bin/signal-cli";
  // The archive stores the program as 0644, so 0755 can only come from the installer.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(t.core->data_dir / "signal/download/signal-cli.tar.gz"));
  EXPECT_TRUE(fs::is_directory(t.core->data_dir / "signal/download"));

  auto events = setup_events(t);
  // The least possible is four: the opening event, one for the download, "extract" and "done". The
  // number of download events depends on how the body is split, so the later ones are counted from
  // the end.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), (Json{{"stage", "signal"}, {"percent", 0}, {"text", "signal-cli"}}));
  EXPECT_EQ(events[events.size() - 2], (Json{{"stage", "extract"}, {"percent", nullptr}, {"text", "signal-cli"}}));
  // signal_install_run stops before this event; the "signal_install" call adds it.
  EXPECT_EQ(events.back(), (Json{{"stage", "done"}, {"percent", 100}, {"text", "0.13.12"}}));
  // The archive is smaller than 1,000,000 bytes, so the rounded-down size reads 0 MB even at 100
  // percent.
  EXPECT_EQ(events[events.size() - 3], (Json{{"stage", "signal"}, {"percent", 100}, {"text", "signal-cli 0 MB"}}));
  // Compares the text as sent, so key order and spacing count too.
  EXPECT_EQ(t.event_texts.back(), R"({"stage":"done","percent":100,"text":"0.13.12"})");

  auto status = t.call("signal_status");
  EXPECT_EQ(json_dump(status.value()), R"({"installed":true,"version":"0.13.12","installing":false,"account":null})");
}

TEST(SignalInstall, AWrongOrMissingDigestLeavesTheInstallationAsItWas) {
  for (const bool missing : {false, true}) {
    TestCore t;
    const fs::path cli = signal_cli_dir(t.core->data_dir);
    // An older installation is put in place first, so that the checks below can tell "left alone"
    // from "never there".
    FakeSignal::install(t.core->data_dir);
    std::ofstream(cli / "version.txt") << "0.13.11";
    FakeRelease release(archive_with_program("signal-cli"));
    // Both variants break only the digest; the archive itself is good, so nothing but the checksum
    // step can refuse it.
    if (missing)
      release.release["assets"][1].erase("digest");
    else
      release.release["assets"][1]["digest"] = "sha256:" + sha256_hex("something else");
    auto answer = t.call("signal_install");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error()["code"], "SIGNAL_INSTALL_FAILED");
    EXPECT_EQ(answer.error()["status"], 502);
    const std::string message = answer.error()["message"];
    EXPECT_NE(message.find("checksum"), std::string::npos) << message;
    // The error event carries the same sentence as the answer.
    EXPECT_EQ(setup_events(t).back(), (Json{{"stage", "error"}, {"percent", nullptr}, {"text", message}}));
    EXPECT_EQ(file_text(cli / "version.txt"), "0.13.11") << "the installed version stays";
    EXPECT_TRUE(fs::exists(cli / "signal-cli"));
    EXPECT_FALSE(fs::exists(t.core->data_dir / "signal/download/signal-cli.tar.gz"));
    // The flag has to be cleared after a failure as well, or the next attempt would be refused as
    // already running.
    EXPECT_FALSE(signal_installing());
  }
}

TEST(SignalInstall, FailuresAnswerTheirSentence) {
  struct Case {
    std::string name;
    // Runs after FakeRelease is built and before the call, so it changes what the server is about
    // to serve.
    std::function<void(FakeRelease&)> spoil;
    std::string message;
  };
  // The rows fail at different stages: picking, locating, unpacking and downloading. A row that
  // swaps the archive also lists the new digest, since otherwise the checksum step would refuse it
  // before the stage it is meant to reach.
  const std::vector<Case> cases = {
      {"no asset", [](FakeRelease& r) { r.release["assets"].erase(1); }, "Could not find the latest signal-cli release"},
      {"too deep", [](FakeRelease& r) {
         // Three folders down, one more than the layout that installs in the test above.
         r.archive = archive_with_program("a/b/c/signal-cli");
         r.release["assets"][1]["digest"] = "sha256:" + sha256_hex(r.archive);
       },
       "signal-cli was downloaded but could not be found. Try again."},
      {"broken archive", [](FakeRelease& r) {
         r.archive = "this is not a tar archive";
         r.release["assets"][1]["digest"] = "sha256:" + sha256_hex(r.archive);
       },
       "Could not unpack: "},
      {"missing download", [](FakeRelease& r) {
         r.release["assets"][1]["browser_download_url"] = r.server.base_url() + "/gone";
       },
       "Download failed (404)"},
  };
  for (const Case& c : cases) {
    TestCore t;
    FakeRelease release(archive_with_program("signal-cli"));
    c.spoil(release);
    auto answer = t.call("signal_install");
    ASSERT_FALSE(answer) << c.name;
    // Only the beginning is compared, because what follows "Could not unpack: " is tar's own
    // wording.
    EXPECT_TRUE(std::string(answer.error()["message"]).starts_with(c.message)) << c.name << ": " << answer.error().dump();
    EXPECT_EQ(setup_events(t).back()["stage"], "error") << c.name;
  }
}

TEST(SignalInstall, RefusalsSendNoEvent) {
  TestCore t;
  // Takes the flag as a running installation would; getting false back also proves that no earlier
  // test left it set.
  ASSERT_FALSE(signal_installing_swap(true));
  auto twice = t.call("signal_install");
  // Released before the second half, which would otherwise be refused for the same reason as the
  // first.
  signal_installing_swap(false);
  EXPECT_EQ(twice.error()["message"], "Signal is already being installed");
  EXPECT_EQ(twice.error()["code"], "SIGNAL_INSTALL_FAILED");

  // Marks the bot as running, which the call must refuse with its own sentence and status 400.
  gateway_status_set(*t.core, GatewayStatus{"signal", true, "+15550000001", {}});
  auto running = t.call("signal_install");
  EXPECT_EQ(running.error()["message"], "Stop the Signal bot before updating");
  EXPECT_EQ(running.error()["status"], 400);
  // Covers both refusals: neither may send even the opening event.
  EXPECT_TRUE(setup_events(t).empty());
}

TEST(SignalDownload, ProgressWithAndWithoutALength) {
  for (const bool chunked : {false, true}) {
    TempDir dir;
    // Plain bytes are enough, since the download neither unpacks nor checks them. The size is not
    // a whole number of megabytes, so the rounding shows.
    FakeRelease release(std::string(2'500'000, 'x'));
    release.chunked = chunked;
    std::vector<Json> events;
    auto digest = signal_setup_download(release.server.base_url() + "/download/archive", dir.path() / "a", "signal",
                                        "signal-cli", [&](std::string_view stage, std::optional<int> percent, std::string_view text) {
                                          events.push_back({{"stage", stage}, {"percent", percent ? Json(*percent) : Json()}, {"text", text}});
                                        });
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, sha256_hex(release.archive));
    EXPECT_EQ(fs::file_size(dir.path() / "a"), 2'500'000u);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["text"], "signal-cli 2 MB");
    if (chunked) {
      // Without a length there is no percentage to give, and an event comes with each piece, hence
      // at least two.
      for (const Json& e : events) EXPECT_TRUE(e["percent"].is_null());
      EXPECT_GE(events.size(), 2u);
    } else {
      // 101 is the count of whole percents from 0 to 100. The loop below checks that neighbours
      // differ, which is what keeps the count within it.
      EXPECT_LE(events.size(), 101u);
      EXPECT_EQ(events.back()["percent"], 100);
      for (std::size_t i = 1; i < events.size(); ++i) EXPECT_NE(events[i]["percent"], events[i - 1]["percent"]);
    }
  }
}
