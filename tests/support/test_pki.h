// A test certificate authority made with openssl, a server certificate it signed, and the trust store
// pointed at it (SSL_CERT_FILE), so that TLS fakes are checked the way real peers are: verification is
// never switched off.
#pragma once

#include <filesystem>
#include <string>

#include "support/fake_http_server.h"
#include "support/fake_ws_server.h"
#include "support/temp_dir.h"

struct TestPki {
  TempDir dir;
  FakeTlsIdentity server;        // the certificate and key as PEM texts (for FakeWsServer)
  FakeHttpServer::TlsFiles files;  // the same as files (for FakeHttpServer)
  std::filesystem::path ca_file;
  // A fresh authority and a server certificate for `san` (for example "IP:127.0.0.1,DNS:localhost").
  explicit TestPki(const std::string& san = "IP:127.0.0.1");
};

// Points OpenSSL's and the HTTP client's trust store at one file for its own lifetime.
struct TrustOnly {
  explicit TrustOnly(const std::filesystem::path& file);
  ~TrustOnly();
  TrustOnly(const TrustOnly&) = delete;
  TrustOnly& operator=(const TrustOnly&) = delete;
};
