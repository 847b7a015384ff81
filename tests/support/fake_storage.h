// FakeStorage: the bundle storage on 127.0.0.1 over HTTPS, with a certificate from a test authority (a
// TestPki, trusted by pointing SSL_CERT_FILE at its `ca_file`). It keeps every PUT body
// under its path and serves it back to GET; a test may make it answer another status instead.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

class FakeStorage {
 public:
  // Serves with the certificate and key in these PEM files.
  FakeStorage(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);
  ~FakeStorage();
  FakeStorage(const FakeStorage&) = delete;
  FakeStorage& operator=(const FakeStorage&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  std::optional<std::string> object(const std::string& path) const;
  void put_object(const std::string& path, std::string body);
  // When not 0, every request is answered with this status and nothing is kept.
  void set_status(int status);
  int uploads() const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;  // guarded by mu_
  int status_ = 0;                              // guarded by mu_
  int uploads_ = 0;                             // guarded by mu_
};
