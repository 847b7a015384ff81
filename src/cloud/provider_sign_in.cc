/*
 * Carries a browser sign-in from the provider's name to an applied session. State and verifier are
 * made fresh for each call and take different roads: the browser's address carries the state and
 * only a hash of the verifier, while the verifier itself goes out in the final exchange. The
 * listener is bound before the address is built, because the redirect contains its port.
 */
#include "cloud/provider_sign_in.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "cloud/remote.h"
#include "platform/random.h"

Result<std::string> provider_authorize_url(const std::string& base_url, const std::string& provider,
                                           const std::string& state, const std::string& challenge,
                                           const std::string& redirect) {
  const std::string address = base_url + "/auth/desktop/" + provider;
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return fail_internal(parsed.error().message());
  boost::urls::url url(*parsed);
  // The values are already form-encoded, so the encoded setter is used; the plain one would escape
  // their percent signs a second time.
  url.set_encoded_query(form_encode(
      {{"state", state}, {"code_challenge", challenge}, {"code_challenge_method", "S256"}, {"redirect_uri", redirect}}));
  return std::string(url.buffer());
}

Result<User> provider_sign_in(RemoteClient& client, const std::string& provider, const CallbackPage& page,
                              const BrowserHost& browser, std::chrono::milliseconds limit) {
  // The name becomes part of the address path, so it is checked before a port is bound or an older
  // flow is ended.
  if (provider != "google" && provider != "apple") return fail("VALIDATION_ERROR", "Unknown sign-in provider", 400);
  const std::string state = TRY(random_token());
  const std::string verifier = TRY(random_token());
  LoopbackListenerHandle listener = TRY(loopback_listener_bind());
  const std::string redirect = "http://127.0.0.1:" + std::to_string(listener.port) + "/auth/callback";
  const std::string address =
      TRY(provider_authorize_url(client.base_url, provider, state, pkce_challenge_s256(verifier), redirect));
  // In the slot before the browser opens, so a cancel command that arrives early still finds this
  // flow.
  const Cancel cancel = TRY(pending_callback_replace(client.pending_callback));
  TRY(browser.open(address));
  const CallbackOutcome outcome = TRY(oauth_callback_wait(std::move(listener), page, limit, state, cancel));
  // Reached for a code and for a reported error alike; a cancel or a timeout has already returned
  // above.
  if (browser.focus_main) browser.focus_main();
  if (outcome.kind == CallbackOutcome::Error) {
    const std::string& e = outcome.value;
    // The first two texts must match exactly, while the password text may sit anywhere inside a
    // longer message.
    const char* code = e == "access_denied" || e == "user_cancelled_authorize"                ? "SIGN_IN_CANCELLED"
                       : e.find("already registered with a password") != std::string::npos ? "EMAIL_ALREADY_EXISTS"
                                                                                            : "SOCIAL_SIGN_IN_FAILED";
    return fail(code, e, 400);
  }
  const RemoteAnswer answer = TRY(remote_post_json(
      client, "/auth/desktop/token", Json{{"code", outcome.value}, {"code_verifier", verifier}, {"state", state}}));
  if (answer.status < 200 || answer.status > 299)
    return std::unexpected(remote_error_from_response(answer.status, answer.value));
  return login_tokens_apply(client, answer.value);
}
