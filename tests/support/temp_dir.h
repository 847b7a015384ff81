// A fresh folder under the system's temporary folder, removed with everything in it at the end of scope.
// Linking this file also gives the test program an empty HOME of its own (see temp_dir.cc).
#pragma once

#include <filesystem>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
