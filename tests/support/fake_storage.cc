#include "support/fake_storage.h"

#include <httplib.h>

#include <fstream>

#include "platform/process.h"

namespace {
bool openssl(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto child = process_spawn(ProcessSpec{.program = "/usr/bin/openssl", .args = std::move(args), .cwd = dir,
                                         .out = StdioMode::Null, .err = StdioMode::Null});
  return child && child->wait().success();
}
}  // namespace

TestCa::TestCa() {
  const auto& d = dir.path();
  openssl(d, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
              "-subj", "/CN=Storage Test CA"});
  openssl(d, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj",
              "/CN=storage test"});
  std::ofstream(d / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  openssl(d, {"x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
              "srv.pem", "-days", "2", "-extfile", "ext.cnf"});
  ca_file = d / "ca.pem";
  cert_file = d / "srv.pem";
  key_file = d / "srv.key";
}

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
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeStorage::~FakeStorage() {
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
