#include "tools/browser_tools.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "platform/json_fields.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/url.h"
#include "runs/approval.h"
#include "tools/browser_gate.h"
#include "tools/browser_scripts.h"
#include "tools/browser_session.h"
#include "tools/media_files.h"
#include "tools/tool_approval.h"
#include "tools/tool_args.h"
#include "tools/tool_summary.h"
#include "tools/web_fetch.h"

using namespace std::chrono_literals;

namespace {
constexpr std::size_t kActionReadChars = 6000;
constexpr std::uint64_t kReadDefault = 20'000, kReadMin = 500, kReadMax = 60'000;
constexpr std::string_view kSecretRefusal =
    "That is a password or payment field. Corvane never types credentials or card details; ask the user to fill it in themselves.";
constexpr std::string_view kChangedRefusal =
    "The page changed while the approval was pending, so that element is no longer the one the user approved. Call "
    "browser_read and try again.";
constexpr std::string_view kChangedUnasked =
    "The page changed that element just before it was used, so nothing was done. Call browser_read and try again.";
constexpr std::string_view kNotTextField = "That element is not a text field";

// One browser tool call and the permit it holds.
struct Call {
  std::string_view name;
  AppCore& core;
  const RunContext& ctx;
  const ToolsConfig& tools;
  const Json& input;
  const ApprovalAsk& ask;
  BrowserSlotLock lock;
};

ToolOutput done(std::string text) { return ToolOutput{std::move(text), false}; }

// The gate of the conversation's page lets it reach what this run allows: a page left by another run
// loses that run's approvals as soon as this one takes it.
void gate_update(const Call& c, BrowserSession& session) {
  if (!session.current || !session.current->gate) return;
  session.current->gate->policy_set(GatePolicy{c.ctx.permission_mode == "auto", session.current->approvals});
}

std::expected<BrowserSession*, std::string> take(Call& c, BrowserLaunch launch) {
  auto session = browser_session_ensure(c.lock, c.core.data_dir, c.tools, launch, c.ctx.cancel);
  if (!session) return session;
  auto page = browser_page_take(**session, c.ctx.session_id, std::weak_ptr<const void>(c.ctx.browser_origins), launch, c.ctx.cancel);
  if (!page) return std::unexpected(page.error());
  gate_update(c, **session);
  return session;
}

// Evaluates a script whose value is an object that may carry "error".
std::expected<Json, std::string> run_script(BrowserSession& session, const std::string& script, const Cancel& cancel) {
  auto value = cdp_evaluate(session, script, cancel);
  if (!value) return value;
  if (auto error = json_raw_str_arg(*value, "error")) return std::unexpected(*error);
  return value;
}

ToolText page_read(BrowserSession& session, const std::optional<std::string>& selector, std::size_t max, const Cancel& cancel) {
  auto value = cdp_evaluate(session, browser_read_script(selector, max), cancel);
  if (!value) return std::unexpected(value.error());
  return browser_page_text(*value);
}

// Waits for the user without the permit, so other browser calls can go on meanwhile; takes it back after.
std::optional<ToolOutput> approve_unlocked(Call& c, std::string_view question, std::string_view detail = {}) {
  c.lock.release();
  bool approved = c.ask ? c.ask(c.core, c.ctx, c.name, question, detail)
                        : approval_wait(c.core, c.ctx, c.name, question, detail);
  if (!approved) return tool_error_output(approval_refusal_text(c.ctx.interactive));
  auto again = browser_slot_lock(browser_state_init(), c.ctx.cancel);
  if (!again) return tool_error_output("Cancelled");
  c.lock = std::move(*again);
  return std::nullopt;
}

bool asks(std::string_view mode, bool submit) { return mode == "ask" || (mode != "auto" && submit); }

// Asks the user while the permit stays held: other browser calls wait for this answer too, so nothing
// reads the page meanwhile.
bool approve_held(Call& c, std::string_view question) {
  return c.ask ? c.ask(c.core, c.ctx, c.name, question, {}) : approval_wait(c.core, c.ctx, c.name, question, {});
}

std::string local_question(std::string_view address) {
  return fmt::format("Open a local or private address in the browser: {}", address);
}

// The origin an address stands for (the one inside a blob: or filesystem: address) when it is local or
// private, judged as the browser's gate judges it; none for any other address.
std::optional<WebUrl> local_origin(std::string_view address) {
  std::optional<WebUrl> url = browser_url_origin(address);
  if (!url || !browser_host_judge(*url).local) return std::nullopt;
  return url;
}

// Whether this run allowed the conversation's page the origin, at the address its host leads to now.
bool origin_allowed(const BrowserSession& session, const WebUrl& origin) {
  if (!session.current) return false;
  return !browser_approved_addresses(false, session.current->approvals, origin, browser_host_judge(origin)).empty();
}

// Records the user's yes for the origin at the addresses its host leads to at this moment.
void origin_allow(const Call& c, BrowserSession& session, const WebUrl& origin) {
  if (!session.current || origin_allowed(session, origin)) return;
  const std::string text = browser_origin_text(origin);
  session.current->approvals.push_back(BrowserApproval{text, browser_host_judge(origin).addresses});
  if (c.ctx.browser_origins && std::ranges::find(*c.ctx.browser_origins, text) == c.ctx.browser_origins->end())
    c.ctx.browser_origins->push_back(text);
  gate_update(c, session);
}

// Moves the page to `url` as the tools do it: by way of a blank page, so nothing of the page it leaves can
// ride on the blank start that a move to a local address is allowed from.
std::expected<Json, std::string> navigate(const Call& c, BrowserSession& session, const std::string& url) {
  auto blank = cdp_call(session, "Page.navigate", {{"url", kGateBlankPage}}, c.ctx.cancel);
  if (!blank || json_raw_str_arg(*blank, "errorText")) return blank;
  BrowserGate* gate = session.current ? session.current->gate.get() : nullptr;
  const bool local = local_origin(url).has_value();
  if (gate) gate->refusals_clear();
  if (gate && local) gate->moving_set(true);
  auto navigated = cdp_call(session, "Page.navigate", {{"url", url}}, c.ctx.cancel);
  if (gate && local) gate->moving_set(false);
  return navigated;
}

constexpr int kGuardHops = 5;

// Judges where the page is now, by the address the browser process holds for it (a page's script can
// stall or lie): before a tool touches the page, and after a navigation the agent caused. Outside mode
// "auto" a page on a local or private address that this run has not allowed is asked about; the gate
// refused to load it meanwhile, so once allowed it is loaded again (and judged again where that leads),
// and otherwise left for a blank page. When the address cannot be told, nothing is done.
std::optional<ToolOutput> page_guard(Call& c, BrowserSession& session) {
  if (c.ctx.permission_mode == "auto") return std::nullopt;
  for (int hop = 0; hop < kGuardHops; ++hop) {
    auto address = browser_page_url(session, c.ctx.cancel);
    if (!address)
      return tool_error_output(fmt::format("Could not tell which address the page is on ({}), so nothing was done.", address.error()));
    // Judged by the origin the page stands on: the one inside a blob: address, the one a blank page
    // inherited, not only what an http address shows.
    auto document = browser_page_origin(session, *address, c.ctx.cancel);
    if (!document)
      return tool_error_output(fmt::format("Could not tell which address the page is on ({}), so nothing was done.", document.error()));
    std::optional<WebUrl> origin = local_origin(*document);
    if (origin && origin_allowed(session, *origin)) origin.reset();
    if (!origin) return std::nullopt;
    if (!approve_held(c, local_question(*address))) {
      (void)cdp_call(session, "Page.navigate", {{"url", kGateBlankPage}}, c.ctx.cancel);
      return tool_error_output(fmt::format("The page went on to a local or private address ({}) and was left. {}", *address,
                                           approval_refusal_text(c.ctx.interactive)));
    }
    origin_allow(c, session, *origin);
    // An http or https page was refused by the gate until now: it is loaded again. Any other page is
    // already there and is judged again as it stands.
    const std::optional<WebUrl> own = web_url_parse(*address);
    if (!own || (own->scheme != "http" && own->scheme != "https")) continue;
    if (auto loaded = navigate(c, session, *address); !loaded) return tool_error_output(loaded.error());
    browser_wait_ready(session, 20s, c.ctx.cancel);
  }
  return tool_error_output("The page kept moving on to further local or private addresses, so nothing was done.");
}

ToolOutput browser_open(Call& c) {
  auto given = json_nonblank_str_arg(c.input, "url");
  if (!given) return tool_error_output("url is required");
  const std::string url_text = *given;
  auto parsed = boost::urls::parse_absolute_uri(url_text);
  if (!parsed) return tool_error_output("Invalid URL. Use a full address like https://example.com");
  const std::string scheme = to_lower_ascii(parsed->scheme());
  if (scheme != "http" && scheme != "https") return tool_error_output("Only http and https pages can be opened");
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return tool_error_output("URL has no host");
  // Judged as the browser reads the address: an unparsable host, a localhost name or a name that does not
  // resolve counts as local.
  const std::optional<WebUrl> origin = local_origin(url_text);
  const bool asked = (origin || !web_url_parse(url_text)) && c.ctx.permission_mode != "auto";
  if (asked && !approve_held(c, local_question(url_text))) return tool_error_output(approval_refusal_text(c.ctx.interactive));
  auto session = take(c, BrowserLaunch::Allowed);
  if (!session) return tool_error_output(session.error());
  if (asked && origin) origin_allow(c, **session, *origin);
  auto navigated = navigate(c, **session, url_text);
  if (!navigated) {
    // The connection or the browser is broken: start a new one and try once more.
    if (auto old = std::move(c.lock.session())) browser_session_kill(*old);
    auto fresh = take(c, BrowserLaunch::Allowed);
    if (!fresh) return tool_error_output(fmt::format("{}; {}", navigated.error(), fresh.error()));
    session = fresh;
    if (asked && origin) origin_allow(c, **session, *origin);
    navigated = navigate(c, **session, url_text);
    if (!navigated) return tool_error_output(navigated.error());
  }
  if (auto error = json_raw_str_arg(*navigated, "errorText")) {
    // The gate refusing a tunnel to a local address shows as a failed navigation: that address is asked
    // about first.
    if (auto left = page_guard(c, **session)) return std::move(*left);
    // A refused tunnel leaves the browser nothing but an error code: the gate says why.
    const std::optional<WebUrl> target = web_url_parse(url_text);
    BrowserGate* gate = (*session)->current ? (*session)->current->gate.get() : nullptr;
    if (target && gate)
      if (auto why = gate->refusal_for(target->host_port())) return tool_error_output(fmt::format("Could not open {}: {}", url_text, *why));
    return tool_error_output(fmt::format("Could not open {}: {}", url_text, *error));
  }
  browser_wait_ready(**session, 20s, c.ctx.cancel);
  c.ctx.cancel.wait_for(300ms);
  if (auto left = page_guard(c, **session)) return std::move(*left);
  return tool_output_from(page_read(**session, std::nullopt, kActionReadChars, c.ctx.cancel));
}

ToolOutput browser_read(Call& c) {
  auto session = take(c, BrowserLaunch::NotAllowed);
  if (!session) return tool_error_output(session.error());
  if (auto left = page_guard(c, **session)) return std::move(*left);
  const std::uint64_t max = std::clamp(json_count_arg(c.input, "max_chars").value_or(kReadDefault), kReadMin, kReadMax);
  return tool_output_from(page_read(**session, json_nonblank_str_arg(c.input, "selector"), max, c.ctx.cancel));
}

struct Described {
  std::string label;
  bool submit = false, secret = false, editable = false;
};

std::expected<Described, std::string> describe(BrowserSession& session, const Json& input, const Cancel& cancel) {
  auto value = run_script(session, browser_describe_script(input), cancel);
  if (!value) return std::unexpected(value.error());
  return Described{json_str_arg(*value, "label"), json_flag_arg(*value, "submit"), json_flag_arg(*value, "secret"),
                   json_flag_arg(*value, "editable")};
}

// Why an act was refused when the element was no longer as judged (`what` names what changed).
ToolOutput changed_refusal(bool asked, std::string_view what) {
  if (what == "secret") return tool_error_output(std::string(kSecretRefusal));
  if (what == "editable") return tool_error_output(std::string(kNotTextField));
  return tool_error_output(std::string(asked ? kChangedRefusal : kChangedUnasked));
}

ToolOutput browser_click(Call& c) {
  auto session = take(c, BrowserLaunch::NotAllowed);
  if (!session) return tool_error_output(session.error());
  if (auto left = page_guard(c, **session)) return std::move(*left);
  auto before = describe(**session, c.input, c.ctx.cancel);
  if (!before) return tool_error_output(before.error());
  const bool asked = asks(c.ctx.permission_mode, before->submit);
  if (asked) {
    const std::string question = before->submit
                                     ? fmt::format("Submit a form in the browser by clicking \"{}\"", before->label)
                                     : fmt::format("Click \"{}\" in the browser", before->label);
    if (auto refused = approve_unlocked(c, question)) return std::move(*refused);
  }
  session = take(c, BrowserLaunch::NotAllowed);
  if (!session) return tool_error_output(session.error());
  // The page may have moved while the user was being asked, the permit free.
  if (auto left = page_guard(c, **session)) return std::move(*left);
  // The element is judged where it is clicked: whether it submits decides the question, and an answered
  // question was about its label too.
  Json expected = nullptr;
  if (c.ctx.permission_mode != "auto") expected = {{"submit", before->submit}};
  if (asked) expected["label"] = before->label;
  auto clicked = run_script(**session, browser_click_script(c.input, expected), c.ctx.cancel);
  if (!clicked) return tool_error_output(clicked.error());
  if (auto changed = json_raw_str_arg(*clicked, "changed")) return changed_refusal(asked, *changed);
  c.ctx.cancel.wait_for(700ms);
  browser_wait_ready(**session, 15s, c.ctx.cancel);
  if (auto left = page_guard(c, **session)) return std::move(*left);
  auto page = page_read(**session, std::nullopt, kActionReadChars, c.ctx.cancel);
  if (!page) return tool_error_output(page.error());
  return done(fmt::format("Clicked \"{}\".\n\n{}", before->label, *page));
}

std::optional<ToolOutput> key(BrowserSession& session, const Json& event, const Cancel& cancel) {
  if (auto sent = cdp_call(session, "Input.dispatchKeyEvent", event, cancel); !sent) return tool_error_output(sent.error());
  return std::nullopt;
}

ToolOutput browser_type(Call& c) {
  auto session = take(c, BrowserLaunch::NotAllowed);
  if (!session) return tool_error_output(session.error());
  if (auto left = page_guard(c, **session)) return std::move(*left);
  auto before = describe(**session, c.input, c.ctx.cancel);
  if (!before) return tool_error_output(before.error());
  if (before->secret) return tool_error_output(std::string(kSecretRefusal));
  if (!before->editable) return tool_error_output(std::string(kNotTextField));
  const std::string text = json_str_arg(c.input, "text");
  const bool submit = json_flag_arg(c.input, "submit");
  const bool clear = !(c.input.is_object() && c.input.contains("clear") && c.input["clear"] == Json(false));
  const bool asked = asks(c.ctx.permission_mode, submit);
  if (asked) {
    const std::string shown = truncate_chars(text, 80);
    const std::string question = submit ? fmt::format("Type \"{}\" into \"{}\" and submit", shown, before->label)
                                        : fmt::format("Type \"{}\" into \"{}\"", shown, before->label);
    // The question holds the first 80 characters; the whole text that will be typed goes with it.
    const std::string detail = shown.size() < text.size() ? approval_visible(text) : std::string();
    if (auto refused = approve_unlocked(c, question, detail)) return std::move(*refused);
  }
  session = take(c, BrowserLaunch::NotAllowed);
  if (!session) return tool_error_output(session.error());
  // The page may have moved while the user was being asked, the permit free.
  if (auto left = page_guard(c, **session)) return std::move(*left);
  BrowserSession& s = **session;
  const Cancel& cancel = c.ctx.cancel;
  // The field is judged where the text goes in, in every mode: never a secret field; and an answered
  // question was about its label too.
  Json expected = {{"secret", false}, {"editable", true}};
  if (asked) expected["label"] = before->label;
  std::optional<std::string> enter_guard;
  if (submit) {
    auto token = random_token();
    if (!token) return tool_error_output(token.error().message);
    enter_guard = "kva" + *token;
  }
  auto typed = run_script(s, browser_type_script(c.input, expected, text, clear, enter_guard), cancel);
  if (!typed) return tool_error_output(typed.error());
  if (auto changed = json_raw_str_arg(*typed, "changed")) return changed_refusal(asked, *changed);
  if (!submit) return done(fmt::format("Typed {} characters into \"{}\".", char_count(text), before->label));
  if (auto failed = key(s, {{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}, {"text", "\r"}}, cancel))
    return std::move(*failed);
  // Read at once: a refused Enter leaves the page where it is, and an Enter let through may move it.
  auto outcome = cdp_evaluate(s, browser_enter_outcome_script(*enter_guard), cancel);
  if (auto failed = key(s, {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}}, cancel))
    return std::move(*failed);
  if (outcome && json_raw_str_arg(*outcome, "outcome") == std::optional<std::string>("refused"))
    return tool_error_output(fmt::format("Typed into \"{}\", but the page changed it before Enter, so Enter was not passed on. "
                                         "Call browser_read and try again.",
                                         before->label));
  cancel.wait_for(800ms);
  browser_wait_ready(s, 15s, cancel);
  if (auto left = page_guard(c, s)) return std::move(*left);
  auto page = page_read(s, std::nullopt, kActionReadChars, cancel);
  if (!page) return tool_error_output(page.error());
  return done(fmt::format("Typed into \"{}\" and pressed Enter.\n\n{}", before->label, *page));
}

ToolOutput browser_screenshot(Call& c) {
  auto session = take(c, BrowserLaunch::NotAllowed);
  if (!session) return tool_error_output(session.error());
  if (auto left = page_guard(c, **session)) return std::move(*left);
  const bool full_page = json_flag_arg(c.input, "full_page");
  Json params = {{"format", "png"}, {"captureBeyondViewport", full_page}};
  // The flag alone still captures only the viewport: the whole page needs a clip of the content's size.
  if (full_page) {
    if (auto metrics = cdp_call(**session, "Page.getLayoutMetrics", Json::object(), c.ctx.cancel);
        metrics && metrics->is_object() && metrics->contains("cssContentSize")) {
      const Json& size = (*metrics)["cssContentSize"];
      if (size.is_object() && size.value("width", Json()).is_number() && size.value("height", Json()).is_number())
        params["clip"] = {{"x", 0}, {"y", 0}, {"width", size["width"]}, {"height", size["height"]}, {"scale", 1}};
    }
  }
  auto shot = cdp_call(**session, "Page.captureScreenshot", params, c.ctx.cancel);
  if (!shot) return tool_error_output(shot.error());
  auto data = json_raw_str_arg(*shot, "data");
  if (!data) return tool_error_output("The browser returned no screenshot");
  auto bytes = base64_decode(*data);
  data.reset();
  if (!bytes) return tool_error_output("The screenshot is not valid base64");
  auto path = media_file_path(media_dir(c.core.workspace_dir, c.ctx.workdir), "screenshot", "png");
  if (!path) return tool_error_output(path.error());
  if (auto written = media_file_write(*path, *bytes); !written) return tool_error_output(written.error());
  const std::string address = browser_page_url(**session, c.ctx.cancel).value_or("");
  return done(fmt::format("Saved a screenshot of {} to {}\n{}", address, path->string(), media_line(*path)));
}

// Closes the conversation's page; the browser ends with the last page.
ToolOutput browser_close(Call& c) {
  std::unique_ptr<BrowserSession>& session = c.lock.session();
  if (!session || !browser_page_close(*session, c.ctx.session_id, c.ctx.cancel)) return done("The browser was not open.");
  if (session->pages.empty()) {
    std::unique_ptr<BrowserSession> last = std::move(session);
    browser_session_kill(*last);
  }
  return done("Closed the browser.");
}
}  // namespace

ToolOutput browser_tool_run(std::string_view name, AppCore& core, const RunContext& ctx, const ToolsConfig& tools,
                            const Json& input, const ApprovalAsk& ask) {
  auto lock = browser_slot_lock(browser_state_init(), ctx.cancel);
  if (!lock) return tool_error_output("Cancelled");
  Call c{name, core, ctx, tools, input, ask, std::move(*lock)};
  if (name == "browser_open") return browser_open(c);
  if (name == "browser_read") return browser_read(c);
  if (name == "browser_click") return browser_click(c);
  if (name == "browser_type") return browser_type(c);
  if (name == "browser_screenshot") return browser_screenshot(c);
  if (name == "browser_close") return browser_close(c);
  return tool_error_output(fmt::format("Unknown browser tool {}", name));
}
