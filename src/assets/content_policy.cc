/*
 * Builds the policy text for one HTML answer by adding script hashes to a fixed policy, and makes
 * such hashes from script text.
 */
#include "assets/content_policy.h"

#include <openssl/sha.h>

#include "platform/random.h"

std::string content_security_policy(std::span<const std::string> script_hashes) {
  std::string policy(kContentSecurityPolicy);
  constexpr std::string_view kScriptSrc = "script-src 'self'";
  const auto at = policy.find(kScriptSrc);
  std::string extra;
  for (const std::string& hash : script_hashes) extra += " " + hash;
  // Inserting straight after 'self' keeps the hashes inside script-src, before its semicolon.
  policy.insert(at + kScriptSrc.size(), extra);
  return policy;
}

std::string script_hash(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  return "'sha256-" + base64_encode({digest, sizeof digest}) + "'";
}
