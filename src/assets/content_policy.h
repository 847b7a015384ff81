// The page's content-security policy: every connection the page's scripts open stays inside the
// application (the bridge to the back end is a script message channel, which the policy does not govern),
// scripts come only from the embedded files, and pictures may also come from any HTTPS address.
#pragma once

#include <span>
#include <string>
#include <string_view>

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
    "media-src 'self' data:; font-src 'self' data:; connect-src 'self'";

// The policy text with the given script hashes appended to script-src, for one HTML answer.
std::string content_security_policy(std::span<const std::string> script_hashes);

// "'sha256-" + standard base64 of the SHA-256 digest of the script text + "'": 53 characters.
std::string script_hash(std::string_view script);
