// The account, connector and skills-gallery commands: sign-in with a password or a provider, the
// restore, the sign-out, the credits summary, the connector's status, connection and disconnection, and
// the gallery's reads.
#include "cloud/account_seam.h"
#include "cloud/provider_sign_in.h"
#include "cloud/skills_gallery.h"
#include "desktop/commands.h"
#include "desktop/desktop_open.h"
#include "platform/text.h"
#include "storage/settings_store.h"

namespace {
// One limit of ten minutes for both browser flows, the provider sign-in and the connector's
// connection.
constexpr auto kBrowserFlowLimit = std::chrono::seconds(600);
constexpr std::size_t kMaxEmailBytes = 320;
constexpr std::size_t kMaxPasswordBytes = 1024;

// With no user the row is overwritten with a JSON null, not deleted, so a later restore reads null
// there.
Result<void> cached_user_store(AppCore& core, const std::optional<User>& user) {
  return settings_put(*core.db, "cachedUser", user ? json_sorted(user_serialize(*user)) : Json(nullptr));
}

Outcome user_outcome(Result<User> user) {
  if (!user) return error_outcome(std::move(user).error());
  return user_serialize(*user);
}

// Opens a web address in the user's browser; anything but http and https is refused.
Result<void> browser_open_url(const std::string& url) {
  // The check stands before desktop_open_path because that call opens local folders too; without
  // it a string that is not a web address would reach the desktop's opener.
  if (!starts_with_web_scheme(url)) return fail("BROWSER_OPEN_FAILED", "Only web addresses can be opened", 500);
  auto opened = desktop_open_path(url);
  if (!opened) return fail("BROWSER_OPEN_FAILED", opened.error().message, 500);
  return {};
}

BrowserHost desktop_browser() { return BrowserHost{browser_open_url, {}}; }

// Signs in with a password and caches the user. The limits are in bytes and the email's is
// measured before trimming, so outer spaces count towards the 320. The password is sent as typed,
// spaces included.
Result<User> login(AppCore& core, const std::string& email, const std::string& password) {
  const std::string_view trimmed = trim(email);
  if (trimmed.empty() || password.empty() || email.size() > kMaxEmailBytes || password.size() > kMaxPasswordBytes)
    return fail("VALIDATION_ERROR", "Email and password are required", 400);
  // TRY passes on only a request that gave no answer; a refusal by the service arrives as an
  // answer with its status and is sorted out below.
  const RemoteAnswer answer =
      TRY(remote_post_json(*core.remote, "/auth/login", Json{{"email", std::string(trimmed)}, {"password", password}}));
  // Taken out ahead of the general range check so that a wrong password gets its own code.
  if (answer.status == 401) return fail("INVALID_CREDENTIALS", "Invalid email or password", 401);
  if (answer.status < 200 || answer.status > 299)
    return std::unexpected(remote_error_from_response(answer.status, answer.value));
  // The row is written after the tokens are applied, so an answer that cannot be applied leaves
  // the cached user as it was.
  User user = TRY(login_tokens_apply(*core.remote, answer.value));
  TRY(cached_user_store(core, user));
  return user;
}

// Hands the cached user to session_restore and writes the outcome back, even when it is empty, so
// the row follows the session's state.
Result<std::optional<User>> restore(AppCore& core) {
  const std::optional<Json> row = TRY(settings_get(*core.db, "cachedUser"));
  bool refused = false;
  std::optional<User> user = session_restore(*core.remote, cached_user_read(row ? &*row : nullptr), &refused);
  // The flag is separate from the user: an empty result alone does not end the sign-in, only a
  // refusal does.
  if (refused) sign_in_end(core);
  TRY(cached_user_store(core, user));
  return user;
}

Result<void> logout(AppCore& core) {
  connector_revoke(*core.connector);
  std::optional<std::string> refresh;
  // The token is copied under the session lock, which is released at the end of this statement and
  // so is not held during the request.
  if (auto session = core.remote->session.lock()) refresh = (*session)->refresh_token;
  // The result is dropped on purpose: the local sign-out below goes ahead even when the service
  // cannot be reached or refuses.
  if (refresh) (void)remote_post_json(*core.remote, "/auth/logout", Json{{"refreshToken", *refresh}});
  refresh_token_delete(*core.remote);
  return cached_user_store(core, std::nullopt);
}

Result<Json> account_summary(AppCore& core) {
  auto summary = remote_request(core, RemoteRequest{.method = "GET", .path = "/api/agent/account"}, nullptr);
  // An error is first checked for an expired sign-in, which can sign the user out, and is still
  // returned to the caller.
  if (!summary) auth_expired_check(core, summary.error());
  return summary;
}

Result<User> provider_login(AppCore& core, const std::string& provider, const CallbackPage& page) {
  User user = TRY(provider_sign_in(*core.remote, provider, page, desktop_browser(), kBrowserFlowLimit));
  TRY(cached_user_store(core, user));
  return user;
}

// The error type is the dispatcher's own, so a malformed page is refused as a bad argument and not
// as a failed sign-in.
std::expected<CallbackPage, OrderedJson> page_arg(const Args& args) {
  const Json* raw = TRY(args.raw("page"));
  auto page = callback_page_deserialize(*raw);
  if (!page) return std::unexpected(args.refusal("page", page.error()));
  return std::move(*page);
}
}  // namespace

Outcome cmd_auth_restore(const Args& args) {
  AppCoreRef core = TRY(args.core());
  auto user = restore(*core);
  if (!user) return error_outcome(std::move(user).error());
  // Having no user to restore is a success that answers null; only the outer Result carries
  // errors.
  return *user ? OrderedJson(user_serialize(**user)) : OrderedJson(nullptr);
}

Outcome cmd_auth_login(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string email = TRY(args.required<std::string>("email"));
  const std::string password = TRY(args.required<std::string>("password"));
  return user_outcome(login(*core, email, password));
}

Outcome cmd_auth_logout(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return outcome_from(logout(*core));
}

Outcome cmd_account_summary(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return outcome_from(account_summary(*core));
}

Outcome cmd_auth_provider_login(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string provider = TRY(args.required<std::string>("provider"));
  // The page is read before the flow starts, so a bad one opens no browser.
  const CallbackPage page = TRY(page_arg(args));
  return user_outcome(provider_login(*core, provider, page));
}

Outcome cmd_auth_provider_cancel(const Args& args) {
  AppCoreRef core = TRY(args.core());
  // The provider sign-in and the connector each keep their own pending callback, so cancelling one
  // flow leaves the other waiting.
  pending_callback_cancel(core->remote->pending_callback);
  return OrderedJson(nullptr);
}

Outcome cmd_connector_status(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return connector_status(*core->connector);
}

Outcome cmd_connector_connect(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const CallbackPage page = TRY(page_arg(args));
  return outcome_from(connector_connect_flow(*core->remote, *core->connector, page, desktop_browser(), kBrowserFlowLimit));
}

Outcome cmd_connector_cancel(const Args& args) {
  AppCoreRef core = TRY(args.core());
  pending_callback_cancel(core->connector->pending_callback);
  return OrderedJson(nullptr);
}

Outcome cmd_connector_disconnect(const Args& args) {
  AppCoreRef core = TRY(args.core());
  connector_revoke(*core->connector);
  return OrderedJson(nullptr);
}

Outcome cmd_gallery_skills(const Args& args) {
  AppCoreRef core = TRY(args.core());
  // Only the types are checked here. An unknown category or sort is no error, because
  // gallery_query_pairs leaves it out later.
  GalleryQuery query;
  query.q = TRY(args.optional<std::string>("q"));
  query.category = TRY(args.optional<std::string>("category"));
  query.sort = TRY(args.optional<std::string>("sort"));
  query.cursor = TRY(args.optional<std::string>("cursor"));
  return outcome_from(gallery_skills(*core->remote, query));
}

Outcome cmd_gallery_skill(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string slug = TRY(args.required<std::string>("slug"));
  return outcome_from(gallery_skill(*core->remote, slug));
}
