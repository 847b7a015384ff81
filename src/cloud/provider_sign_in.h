// Signing in through Google or Apple in the system browser: an authorization-code flow with PKCE that
// starts at the service's desktop page for the provider and ends at the loopback callback; the code is
// exchanged at "/auth/desktop/token" and applied as a password sign-in's answer is.
#pragma once

#include <chrono>
#include <string>

#include "app/remote_client.h"
#include "cloud/connector.h"
#include "cloud/oauth_callback.h"
#include "platform/result.h"

// "{base}/auth/desktop/{provider}" with the query state, code_challenge, code_challenge_method, redirect_uri.
[[nodiscard]] Result<std::string> provider_authorize_url(const std::string& base_url, const std::string& provider,
                                                         const std::string& state, const std::string& challenge,
                                                         const std::string& redirect);
// The whole flow up to the applied sign-in; answers the signed-in user. Writing "cachedUser" is the caller's.
[[nodiscard]] Result<User> provider_sign_in(RemoteClient& client, const std::string& provider, const CallbackPage& page,
                                            const BrowserHost& browser, std::chrono::milliseconds limit);
