/*
 * Builds a throwaway certificate chain by running the openssl command line in a temporary
 * directory: a self-signed authority, then a server key and request, then the certificate signed
 * from both. The results are kept as PEM text and as paths into that directory.
 */
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/process.h"

namespace {
// Returns an empty string when the file can't be opened.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Output is discarded, so a failed start or a non-zero exit shows only as false.
bool openssl(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto child = process_spawn(ProcessSpec{.program = "/usr/bin/openssl", .args = std::move(args), .cwd = dir,
                                         .out = StdioMode::Null, .err = StdioMode::Null});
  return child && child->wait().success();
}
}  // namespace

TestPki::TestPki(const std::string& san) {
  const auto& d = dir.path();
  EXPECT_TRUE(openssl(d, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                          "-days", "2", "-subj", "/CN=Test CA"}));
  EXPECT_TRUE(openssl(d, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj",
                          "/CN=test server"}));
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // openssl reads it.
  std::ofstream(d / "ext.cnf") << "subjectAltName=" << san << "\n";
  EXPECT_TRUE(openssl(d, {"x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                          "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf"}));
  server = {slurp(d / "srv.pem"), slurp(d / "srv.key")};
  files = {(d / "srv.pem").string(), (d / "srv.key").string()};
  ca_file = d / "ca.pem";
}

// setenv copies the path, so `file` need not outlive the constructor; the 1 replaces a value
// already set.
TrustOnly::TrustOnly(const std::filesystem::path& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
TrustOnly::~TrustOnly() { ::unsetenv("SSL_CERT_FILE"); }
