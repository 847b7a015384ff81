/*
 * Checks the media file functions against real files, links, pipes and sockets, and the choice of
 * the OpenAI key against the secret store. Each file test works in its own TempDir, laid out with
 * put, and treats "workspace" inside it as the workspace folder. Preview results are mostly
 * compared as one string, either the data URL or the error text, so a case that goes the wrong way
 * shows what came back instead.
 */
#include "tools/media_files.h"

#include <gtest/gtest.h>

#include "support/error_of.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

#include "platform/random.h"
#include "storage/secret_store.h"
#include "support/pipe_watchdog.h"
#include "support/temp_dir.h"
#include "support/test_core.h"
#include "tools/media_choice.h"

namespace fs = std::filesystem;

namespace {
// Makes the parent folders too, so one call places a fixture at any depth; an existing file is
// replaced.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}
// Repeats the text because the constant in media_files.cc is local to that file; the two must
// change together.
constexpr std::string_view kRefused = "Only files saved by Corvane tools can be previewed";

}  // namespace

// A pipe, a socket or a device under a picture's name in a media folder is refused at once, neither read
// nor written: the chat previews every media line by itself, on the window's command thread.
TEST(MediaFiles, RefusesPipesSocketsAndDevicesWithoutBlocking) {
  TempDir dir;
  const fs::path ws = dir.path() / "workspace", media = ws / "media";
  fs::create_directories(media);
  const fs::path pipe = media / "x.png", socket_path = media / "s.png", device = media / "zero.png";
  // The name and place satisfy the preview rules, so only the kind of the entry can get it
  // refused.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  // Binding is what creates the entry s.png on disk; nobody needs to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A socket cannot even be opened.
  std::vector<std::pair<fs::path, std::string>> entries{{pipe, "not a regular file"}, {socket_path, std::strerror(ENXIO)}};
  // Making a device node needs the privilege; where it is missing the device case is left out.
  if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0) entries.emplace_back(device, "not a regular file");
  for (const auto& [entry, why] : entries) {
    // Set up before the two calls so that it covers both, and anew for each entry so that one
    // round cannot affect the next.
    PipeWatchdog watchdog(pipe);
    const auto read = media_read_data_url(entry.string(), ws);
    EXPECT_EQ(read ? *read : read.error(), "Cannot read " + entry.string() + ": " + why);
    // Only the failure is checked, not its text: depending on the entry, media_file_write fails at
    // the open or at its check for a regular file.
    EXPECT_FALSE(media_file_write(entry, "bytes")) << entry;
    EXPECT_FALSE(watchdog.rescued()) << entry << " blocked the call";
  }
  ::close(sock);
}

TEST(MediaFiles, PreviewPathRules) {
  TempDir dir;
  const fs::path ws = dir.path() / "workspace";
  const fs::path outside = dir.path() / "elsewhere";
  put(ws / "media/a.png", "png!");
  // Covers two rules at once: the workspace media folder counts at any depth, and the extension is
  // compared in lower case.
  put(ws / "media/sub/deep/b.WAV", "wav");
  put(dir.path() / "proj/kestrova-media/c.PNG", "caps");
  put(dir.path() / "proj/kestrova-media/sub/d.png", "deep");
  // "media2" begins with the same characters as "media" but is a different component, which a
  // plain text prefix test would miss.
  put(ws / "media2/e.png", "sibling");
  put(ws / "media/f.svg", "<svg/>");
  put(outside / "secret.txt", "secret");
  put(outside / "secret.png", "secret picture");
  // The link's own name passes the first check; resolved, it is a ".txt" file outside, which the
  // second check refuses.
  fs::create_symlink(outside / "secret.txt", ws / "media/link-to-text.png");
  fs::create_symlink(outside / "secret.png", ws / "media/link-out.png");
  fs::create_symlink(outside / "secret.png", dir.path() / "proj/kestrova-media/link-out.png");
  // Link and target both lie in the media folder, so both checks pass and the content is that of
  // a.png.
  fs::create_symlink(ws / "media/a.png", ws / "media/link-in.png");
  fs::create_directories(outside / "kestrova-media");
  // The target folder is outside but is itself called "kestrova-media", so a picture in it would
  // be allowed. The case below asks for a missing x.png there and therefore gets the system's
  // error, not the refusal.
  fs::create_symlink(outside / "kestrova-media", ws / "media/hop");

  const std::string b64 = base64_encode(as_bytes("png!"));
  // "media/a.png" is refused although the file exists under the workspace, because a path must
  // begin with "/". The path with blanks around it is accepted, as it is trimmed first.
  struct Case {
    std::string path;
    std::string want;  // the data URL, or the error text
  } cases[] = {
      {"", std::string(kRefused)},
      {"media/a.png", std::string(kRefused)},
      {(outside / "secret.png").string(), std::string(kRefused)},
      {(ws / "media/../media/a.png").string(), std::string(kRefused)},
      {"  " + (ws / "media/a.png").string() + " ", "data:image/png;base64," + b64},
      {(ws / "media/sub/deep/b.WAV").string(), "data:audio/wav;base64," + base64_encode(as_bytes("wav"))},
      {(dir.path() / "proj/kestrova-media/c.PNG").string(), "data:image/png;base64," + base64_encode(as_bytes("caps"))},
      {(dir.path() / "proj/kestrova-media/sub/d.png").string(), std::string(kRefused)},
      {(ws / "media2/e.png").string(), std::string(kRefused)},
      {(ws / "media/f.svg").string(), std::string(kRefused)},
      {(ws / "media/link-to-text.png").string(), std::string(kRefused)},
      {(ws / "media/link-out.png").string(), std::string(kRefused)},
      {(dir.path() / "proj/kestrova-media/link-out.png").string(), std::string(kRefused)},
      {(ws / "media/hop/x.png").string(), "Cannot read " + (ws / "media/hop/x.png").string() + ": No such file or directory"},
      {(ws / "media/link-in.png").string(), "data:image/png;base64," + b64},
      {(ws / "media/missing.png").string(), "Cannot read " + (ws / "media/missing.png").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = media_read_data_url(c.path, ws);
    EXPECT_EQ(got ? *got : got.error(), c.want) << "path " << c.path;
  }

}

TEST(MediaFiles, SizeLimitAndEmptyFile) {
  TempDir dir;
  const fs::path media = dir.path() / "workspace/media";
  put(media / "empty.mp3", "");
  // With size 0 the read loop does not run and the URL ends right after the comma.
  EXPECT_EQ(media_read_data_url((media / "empty.mp3").string(), dir.path() / "workspace").value_or("?"), "data:audio/mpeg;base64,");
  put(media / "limit.png", "");
  // Growing the file by its length avoids building 26,214,400 bytes here; the added part reads as
  // zeros. This size must pass and one byte more must not, which pins the limit as inclusive.
  fs::resize_file(media / "limit.png", kMediaPreviewLimit);
  EXPECT_TRUE(media_read_data_url((media / "limit.png").string(), dir.path() / "workspace"));
  fs::resize_file(media / "limit.png", kMediaPreviewLimit + 1);
  EXPECT_EQ(error_of(media_read_data_url((media / "limit.png").string(), dir.path() / "workspace")),
            "File is too large to preview");
}

TEST(MediaFiles, NamesAreFreshFilesInTheRightFolder) {
  TempDir dir;
  // media_dir only joins names, so these folders need not exist.
  EXPECT_EQ(media_dir("/ws", std::nullopt), fs::path("/ws/media"));
  EXPECT_EQ(media_dir("/ws", std::string("/proj")), fs::path("/proj/kestrova-media"));
  // Neither "a" nor "b" exists yet, so the first call must create the parents as well.
  const fs::path media = dir.path() / "a/b/media";
  std::set<fs::path> made;
  // If all 300 names fall into one second, the chance that two draw the same of 65536 tags is
  // about one half, so the redraw after a clash is often exercised.
  for (int i = 0; i < 300; ++i) {
    auto path = media_file_path(media, "speech", "wav");
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(fs::exists(*path));
    made.insert(*path);
    // Each file gets its own number; if two calls shared a file, fewer than 300 different contents
    // would remain.
    ASSERT_TRUE(media_file_write(*path, std::to_string(i)));
  }
  EXPECT_EQ(made.size(), 300u) << "two names collided";
  std::set<std::string> contents;
  for (const auto& p : made) {
    std::ifstream in(p);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    contents.insert(s);
    const std::string name = p.filename().string();
    // The stamp and tag vary, so only the length is compared: 7 for "speech-", 15 for the stamp, 1
    // for the dash, 4 for the tag and 4 for ".wav" make 31.
    EXPECT_TRUE(name.starts_with("speech-") && name.ends_with(".wav") && name.size() == std::string("speech-20260101-120000-abcd.wav").size())
        << name;
  }
  EXPECT_EQ(contents.size(), 300u) << "a file was written twice";

  // A file where a folder is needed makes creation fail even for root, which missing permissions
  // would not.
  put(dir.path() / "blocker", "a file where the folder should be");
  auto refused = media_file_path(dir.path() / "blocker/media", "image", "png");
  ASSERT_FALSE(refused);
  // Only the beginning is compared, as the rest is the system's wording.
  EXPECT_TRUE(refused.error().starts_with("Cannot create " + (dir.path() / "blocker/media").string() + ": ")) << refused.error();

  EXPECT_EQ(media_first_path("Saved.\r\nMEDIA: /x/a.png\r\nMEDIA: /x/b.png"), std::optional<std::string>("/x/a.png"));
  EXPECT_EQ(media_first_path("no media here\n  MEDIA: /indented"), std::nullopt);
}

TEST(MediaFiles, OpenAiKeyForMedia) {
  use_private_keyring();
  // A media key left in the store would win before the address is looked at and hide the fallback
  // tested next.
  secret_store_delete("media-openai-key");
  ASSERT_TRUE(secret_store_set("openai-api-key", "engine-key"));
  EXPECT_EQ(media_openai_key("https://api.openai.com/v1//"), std::optional<std::string>("engine-key"));
  // Only the general key is stored at this point, and it is not given out for another address.
  EXPECT_EQ(media_openai_key("http://127.0.0.1:8080/v1"), std::nullopt);
  ASSERT_TRUE(secret_store_set("media-openai-key", "media-key"));
  // The same address now yields a key, because the media key does not depend on the address.
  EXPECT_EQ(media_openai_key("http://127.0.0.1:8080/v1"), std::optional<std::string>("media-key"));
  secret_store_delete("media-openai-key");
  secret_store_delete("openai-api-key");
}
