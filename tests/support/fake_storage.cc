/*
 * Keeps uploaded bodies in a map keyed by request path, behind an HTTPS server that listens on its
 * own thread. The handlers and the test-side methods share the map, the status and the upload
 * count under one mutex, so a test may use them while requests run. An object put in by the test
 * is served like an uploaded one but does not count as an upload.
 */
#include "support/fake_storage.h"

#include <httplib.h>

#include "support/fake_http_server.h"

FakeStorage::FakeStorage(const std::filesystem::path& cert_file, const std::filesystem::path& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())) {
  server_->Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard hold(mu_);
    if (status_) {
      res.status = status_;
      return;
    }
    objects_[req.path] = req.body;
    ++uploads_;
    res.status = 200;
  });
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard hold(mu_);
    if (status_) {
      res.status = status_;
      return;
    }
    auto it = objects_.find(req.path);
    if (it == objects_.end()) {
      res.status = 404;
      return;
    }
    res.status = 200;
    res.set_content(it->second, "application/octet-stream");
  });
  // Binding comes before the thread starts, so port_ is already set when listening begins.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  wait_until_serving(*server_, "fake storage");
}

FakeStorage::~FakeStorage() {
  // Stopping makes the listen call return; without it the join would block.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeStorage::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::optional<std::string> FakeStorage::object(const std::string& path) const {
  std::lock_guard hold(mu_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

void FakeStorage::put_object(const std::string& path, std::string body) {
  std::lock_guard hold(mu_);
  objects_[path] = std::move(body);
}

void FakeStorage::set_status(int status) {
  std::lock_guard hold(mu_);
  status_ = status;
}

int FakeStorage::uploads() const {
  std::lock_guard hold(mu_);
  return uploads_;
}
