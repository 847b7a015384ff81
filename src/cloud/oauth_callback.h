// The loopback end of the two browser flows (provider sign-in and the connector's connection): a
// one-shot HTTP listener on 127.0.0.1 that waits for the authorization server's redirect to
// "/auth/callback", answers the browser with a small page and hands back the code or the error.
//
// It reads the request line only (never headers or a body), answers each line with one complete
// response and closes every connection after it. Anything malformed or unexpected gets "404 Not Found"
// and the wait goes on; a cancel ends it with SIGN_IN_CANCELLED 499, its deadline with SIGN_IN_TIMEOUT 408.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/remote_client.h"
#include "platform/cancel.h"
#include "platform/json.h"
#include "platform/result.h"

// The texts of the page the browser shows after the redirect, in the user's language.
struct CallbackPage {
  std::string success_title;
  std::string success_body;
  std::string error_title;
  std::string error_body;
};

// An object with the four keys (others ignored) or an array of the four texts in field order.
std::expected<CallbackPage, std::string> callback_page_deserialize(const Json& value);
// Each text cut to 300 characters, then an empty one replaced by its default.
CallbackPage callback_page_normalize(CallbackPage page);

std::string html_escape(std::string_view text);
// The whole HTML document of the page; no script, link or image.
std::string callback_page_render(std::string_view title, std::string_view text);

// A valid callback: the authorization code, or the error the authorization server reported.
struct CallbackOutcome {
  enum Kind { Code, Error } kind = Code;
  std::string value;
};

// Decides one request line: the outcome, or none for a request that is refused.
std::optional<CallbackOutcome> callback_request_decide(std::string_view request_line, std::string_view expected_state);

// A bound, listening socket on the loopback address.
struct LoopbackListener;
struct LoopbackListenerHandle {
  std::shared_ptr<LoopbackListener> listener;
  std::uint16_t port = 0;
};
// Binds 127.0.0.1 at a port the system picks. "INTERNAL" 500 with the system's text on failure.
[[nodiscard]] Result<LoopbackListenerHandle> loopback_listener_bind();

// Waits for the callback until the cancel fires or the limit passes; closes the listener when it returns.
[[nodiscard]] Result<CallbackOutcome> oauth_callback_wait(LoopbackListenerHandle listener, const CallbackPage& page,
                                                          std::chrono::milliseconds limit,
                                                          std::string_view expected_state, const Cancel& cancel);

// A flow's fresh cancel, put in the slot in place of the older flow's, which fires (ending that flow's
// wait with SIGN_IN_CANCELLED). The poisoned-lock error when the slot is poisoned.
[[nodiscard]] Result<Cancel> pending_callback_replace(Locked<std::optional<Cancel>>& slot);
// The cancel commands: takes the pending cancel out of the slot and fires it. Never fails.
void pending_callback_cancel(Locked<std::optional<Cancel>>& slot);

// RFC 7636 S256: the unpadded base64url of the SHA-256 of the verifier (43 characters).
std::string pkce_challenge_s256(std::string_view verifier);
