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

// The conversation's page and the browser it is in; the browser object stays alive while the call uses it,
// whatever the other conversations' calls do meanwhile.
struct Tab {
  std::shared_ptr<BrowserSession> session;
  BrowserPage* page = nullptr;
  BrowserSession& s() const { return *session; }
  BrowserPage& p() const { return *page; }
};

// One browser tool call and the permit of its conversation's page that it holds.
struct Call {
  std::string_view name;
  AppCore& core;
  const RunContext& ctx;
  const ToolsConfig& tools;
  const Json& input;
  const ApprovalAsk& ask;
  BrowserPagePermit permit;
  std::shared_ptr<BrowserSession> used;  // the browser of the call's page, once taken
  BrowserPage* page = nullptr;
};

ToolOutput done(std::string text) { return ToolOutput{std::move(text), false}; }

// The gate of the conversation's page lets it reach what this run allows, for as long as the run lasts: a
// page left by another run loses that run's approvals as soon as this one takes it.
void gate_update(const Call& c, const Tab& t) {
  if (!t.p().gate) return;
  t.p().gate->policy_set(GatePolicy{c.ctx.permission_mode == "auto", t.p().approvals, std::weak_ptr<const void>(c.ctx.browser_origins)});
}

// The browser and the conversation's page, with the slot's permit held only for these browser-level steps.
std::expected<Tab, std::string> take(Call& c, BrowserLaunch launch) {
  auto lock = browser_slot_lock(browser_state_init(), c.ctx.cancel);
  if (!lock) return std::unexpected("Cancelled");
  auto session = browser_session_ensure(*lock, c.core.data_dir, c.tools, launch, c.ctx.cancel);
  if (!session) return std::unexpected(session.error());
  auto page = browser_page_take(**session, c.ctx.session_id, std::weak_ptr<const void>(c.ctx.browser_origins), launch, c.ctx.cancel);
  if (!page) return std::unexpected(page.error());
  Tab tab{lock->session(), *page};
  c.used = tab.session;
  c.page = tab.page;
  gate_update(c, tab);
  return tab;
}

// Evaluates a script whose value is an object that may carry "error".
std::expected<Json, std::string> run_script(const Tab& t, const std::string& script, const Cancel& cancel) {
  auto value = cdp_evaluate(t.s(), t.p(), script, cancel);
  if (!value) return value;
  if (auto error = json_raw_str_arg(*value, "error")) return std::unexpected(*error);
  return value;
}

ToolText page_read(const Tab& t, const std::optional<std::string>& selector, std::size_t max, const Cancel& cancel) {
  auto value = cdp_evaluate(t.s(), t.p(), browser_read_script(selector, max), cancel);
  if (!value) return std::unexpected(value.error());
  return browser_page_text(*value);
}

// Waits for the user without the page's permit, so other browser calls can go on meanwhile; takes it back after.
std::optional<ToolOutput> approve_unlocked(Call& c, std::string_view question, std::string_view detail = {}) {
  c.permit.release();
  bool approved = c.ask ? c.ask(c.core, c.ctx, c.name, question, detail)
                        : approval_wait(c.core, c.ctx, c.name, question, detail);
  if (!approved) return tool_error_output(approval_refusal_text(c.ctx.interactive));
  auto again = browser_page_permit(browser_state_init(), c.ctx.session_id, c.ctx.cancel);
  if (!again) return tool_error_output("Cancelled");
  c.permit = std::move(*again);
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
bool origin_allowed(const Tab& t, const WebUrl& origin) {
  return !browser_approved_addresses(false, t.p().approvals, origin, browser_host_judge(origin)).empty();
}

// Records the user's yes for the origin at the addresses its host leads to at this moment.
void origin_allow(const Call& c, const Tab& t, const WebUrl& origin) {
  if (origin_allowed(t, origin)) return;
  const std::string text = browser_origin_text(origin);
  t.p().approvals.push_back(BrowserApproval{text, browser_host_judge(origin).addresses});
  if (c.ctx.browser_origins && std::ranges::find(*c.ctx.browser_origins, text) == c.ctx.browser_origins->end())
    c.ctx.browser_origins->push_back(text);
  gate_update(c, t);
}

// Whether an address is opened in a context of its own: a local or private one, or one the gate cannot read.
bool goes_local(std::string_view url) { return local_origin(url).has_value() || !web_url_parse(url); }

// Moves the page to `url` as the tools do it. A site of the internet is opened in the default context, with
// the user's sign-ins; a local or private address in a fresh context of its own, which holds nothing of any
// document before it (what those left under way ends with their context), starting from the blank page
// that the move is allowed from.
std::expected<Json, std::string> navigate(const Call& c, const Tab& t, const std::string& url) {
  const bool local = goes_local(url);
  if (auto placed = browser_page_place(t.s(), t.p(), local, c.ctx.cancel); !placed) return std::unexpected(placed.error());
  gate_update(c, t);
  BrowserGate& gate = browser_page_gate(t.s(), t.p());
  gate.refusals_clear();
  if (local) gate.moving_set(true);
  auto navigated = cdp_call(t.s(), t.p(), "Page.navigate", {{"url", url}}, c.ctx.cancel);
  if (local) gate.moving_set(false);
  return navigated;
}

// Ends the page's loading after a time-out or a Stop: the page stays, the browser too.
void loading_stop(const Tab& t) {
  const Cancel never;
  (void)cdp_call(t.s(), t.p(), "Page.stopLoading", Json::object(), never);
}

constexpr int kGuardHops = 5;

// Judges where the page is now, by the address the browser process holds for it (a page's script can
// stall or lie): before a tool touches the page, and after a navigation the agent caused. Outside mode
// "auto" a page on a local or private address that this run has not allowed is asked about; the gate
// refused to load it meanwhile, so once allowed it is loaded again (and judged again where that leads),
// and otherwise left for a blank page. When the address cannot be told, nothing is done.
std::optional<ToolOutput> page_guard(Call& c, const Tab& t) {
  if (c.ctx.permission_mode == "auto") return std::nullopt;
  for (int hop = 0; hop < kGuardHops; ++hop) {
    auto address = browser_page_url(t.s(), t.p(), c.ctx.cancel);
    if (!address)
      return tool_error_output(fmt::format("Could not tell which address the page is on ({}), so nothing was done.", address.error()));
    // Judged by the origin the page stands on: the one inside a blob: address, the one a blank page
    // inherited, not only what an http address shows.
    auto document = browser_page_origin(t.s(), t.p(), *address, c.ctx.cancel);
    if (!document)
      return tool_error_output(fmt::format("Could not tell which address the page is on ({}), so nothing was done.", document.error()));
    std::optional<WebUrl> origin = local_origin(*document);
    if (origin && origin_allowed(t, *origin)) origin.reset();
    if (!origin) return std::nullopt;
    if (!approve_held(c, local_question(*address))) {
      (void)cdp_call(t.s(), t.p(), "Page.navigate", {{"url", kGateBlankPage}}, c.ctx.cancel);
      return tool_error_output(fmt::format("The page went on to a local or private address ({}) and was left. {}", *address,
                                           approval_refusal_text(c.ctx.interactive)));
    }
    origin_allow(c, t, *origin);
    // An http or https page was refused by the gate until now: it is loaded again. Any other page is
    // already there and is judged again as it stands.
    const std::optional<WebUrl> own = web_url_parse(*address);
    if (!own || (own->scheme != "http" && own->scheme != "https")) continue;
    if (auto loaded = navigate(c, t, *address); !loaded) return tool_error_output(loaded.error());
    browser_wait_ready(t.s(), t.p(), 20s, c.ctx.cancel);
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
  auto tab = take(c, BrowserLaunch::Allowed);
  if (!tab) return tool_error_output(tab.error());
  if (asked && origin) origin_allow(c, *tab, *origin);
  auto navigated = navigate(c, *tab, url_text);
  if (!navigated && browser_session_gone(tab->s())) {
    // The browser itself has ended or its connection is lost: start a new one and try once more.
    if (auto lock = browser_slot_lock(browser_state_init(), c.ctx.cancel); lock && lock->session() == tab->session)
      if (auto old = std::move(lock->session())) browser_session_kill(*old);
    auto fresh = take(c, BrowserLaunch::Allowed);
    if (!fresh) return tool_error_output(fmt::format("{}; {}", navigated.error(), fresh.error()));
    tab = fresh;
    if (asked && origin) origin_allow(c, *tab, *origin);
    navigated = navigate(c, *tab, url_text);
  }
  if (!navigated) {
    // A time-out or a Stop ends this page's loading, nothing else.
    loading_stop(*tab);
    return tool_error_output(fmt::format("Could not open {}: {}", url_text, navigated.error()));
  }
  if (auto error = json_raw_str_arg(*navigated, "errorText")) {
    // The gate refusing a tunnel to a local address shows as a failed navigation: that address is asked
    // about first.
    if (auto left = page_guard(c, *tab)) return std::move(*left);
    // A refused tunnel leaves the browser nothing but an error code: the gate says why.
    const std::optional<WebUrl> target = web_url_parse(url_text);
    if (target)
      if (auto why = browser_page_gate(tab->s(), tab->p()).refusal_for(target->host_port()))
        return tool_error_output(fmt::format("Could not open {}: {}", url_text, *why));
    return tool_error_output(fmt::format("Could not open {}: {}", url_text, *error));
  }
  browser_wait_ready(tab->s(), tab->p(), 20s, c.ctx.cancel);
  c.ctx.cancel.wait_for(300ms);
  if (c.ctx.cancel.cancelled()) {
    loading_stop(*tab);
    return tool_error_output("Cancelled");
  }
  if (auto left = page_guard(c, *tab)) return std::move(*left);
  return tool_output_from(page_read(*tab, std::nullopt, kActionReadChars, c.ctx.cancel));
}

ToolOutput browser_read(Call& c) {
  auto tab = take(c, BrowserLaunch::NotAllowed);
  if (!tab) return tool_error_output(tab.error());
  if (auto left = page_guard(c, *tab)) return std::move(*left);
  const std::uint64_t max = std::clamp(json_count_arg(c.input, "max_chars").value_or(kReadDefault), kReadMin, kReadMax);
  return tool_output_from(page_read(*tab, json_nonblank_str_arg(c.input, "selector"), max, c.ctx.cancel));
}

struct Described {
  std::string label;
  bool submit = false, secret = false, editable = false;
};

std::expected<Described, std::string> describe(const Tab& t, const Json& input, const Cancel& cancel) {
  auto value = run_script(t, browser_describe_script(input), cancel);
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
  auto tab = take(c, BrowserLaunch::NotAllowed);
  if (!tab) return tool_error_output(tab.error());
  if (auto left = page_guard(c, *tab)) return std::move(*left);
  auto before = describe(*tab, c.input, c.ctx.cancel);
  if (!before) return tool_error_output(before.error());
  const bool asked = asks(c.ctx.permission_mode, before->submit);
  if (asked) {
    const std::string question = before->submit
                                     ? fmt::format("Submit a form in the browser by clicking \"{}\"", before->label)
                                     : fmt::format("Click \"{}\" in the browser", before->label);
    if (auto refused = approve_unlocked(c, question)) return std::move(*refused);
  }
  tab = take(c, BrowserLaunch::NotAllowed);
  if (!tab) return tool_error_output(tab.error());
  // The page may have moved while the user was being asked, the permit free.
  if (auto left = page_guard(c, *tab)) return std::move(*left);
  // The element is judged where it is clicked: whether it submits decides the question, and an answered
  // question was about its label too.
  Json expected = nullptr;
  if (c.ctx.permission_mode != "auto") expected = {{"submit", before->submit}};
  if (asked) expected["label"] = before->label;
  auto clicked = run_script(*tab, browser_click_script(c.input, expected), c.ctx.cancel);
  if (!clicked) return tool_error_output(clicked.error());
  if (auto changed = json_raw_str_arg(*clicked, "changed")) return changed_refusal(asked, *changed);
  c.ctx.cancel.wait_for(700ms);
  browser_wait_ready(tab->s(), tab->p(), 15s, c.ctx.cancel);
  if (auto left = page_guard(c, *tab)) return std::move(*left);
  auto page = page_read(*tab, std::nullopt, kActionReadChars, c.ctx.cancel);
  if (!page) return tool_error_output(page.error());
  return done(fmt::format("Clicked \"{}\".\n\n{}", before->label, *page));
}

std::optional<ToolOutput> key(const Tab& t, const Json& event, const Cancel& cancel) {
  if (auto sent = cdp_call(t.s(), t.p(), "Input.dispatchKeyEvent", event, cancel); !sent) return tool_error_output(sent.error());
  return std::nullopt;
}

ToolOutput browser_type(Call& c) {
  auto tab = take(c, BrowserLaunch::NotAllowed);
  if (!tab) return tool_error_output(tab.error());
  if (auto left = page_guard(c, *tab)) return std::move(*left);
  auto before = describe(*tab, c.input, c.ctx.cancel);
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
  tab = take(c, BrowserLaunch::NotAllowed);
  if (!tab) return tool_error_output(tab.error());
  // The page may have moved while the user was being asked, the permit free.
  if (auto left = page_guard(c, *tab)) return std::move(*left);
  const Tab& s = *tab;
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
  auto outcome = cdp_evaluate(s.s(), s.p(), browser_enter_outcome_script(*enter_guard), cancel);
  if (auto failed = key(s, {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}}, cancel))
    return std::move(*failed);
  if (outcome && json_raw_str_arg(*outcome, "outcome") == std::optional<std::string>("refused"))
    return tool_error_output(fmt::format("Typed into \"{}\", but the page changed it before Enter, so Enter was not passed on. "
                                         "Call browser_read and try again.",
                                         before->label));
  cancel.wait_for(800ms);
  browser_wait_ready(s.s(), s.p(), 15s, cancel);
  if (auto left = page_guard(c, s)) return std::move(*left);
  auto page = page_read(s, std::nullopt, kActionReadChars, cancel);
  if (!page) return tool_error_output(page.error());
  return done(fmt::format("Typed into \"{}\" and pressed Enter.\n\n{}", before->label, *page));
}

ToolOutput browser_screenshot(Call& c) {
  auto tab = take(c, BrowserLaunch::NotAllowed);
  if (!tab) return tool_error_output(tab.error());
  if (auto left = page_guard(c, *tab)) return std::move(*left);
  const bool full_page = json_flag_arg(c.input, "full_page");
  Json params = {{"format", "png"}, {"captureBeyondViewport", full_page}};
  // The flag alone still captures only the viewport: the whole page needs a clip of the content's size.
  if (full_page) {
    if (auto metrics = cdp_call(tab->s(), tab->p(), "Page.getLayoutMetrics", Json::object(), c.ctx.cancel);
        metrics && metrics->is_object() && metrics->contains("cssContentSize")) {
      const Json& size = (*metrics)["cssContentSize"];
      if (size.is_object() && size.value("width", Json()).is_number() && size.value("height", Json()).is_number())
        params["clip"] = {{"x", 0}, {"y", 0}, {"width", size["width"]}, {"height", size["height"]}, {"scale", 1}};
    }
  }
  auto shot = cdp_call(tab->s(), tab->p(), "Page.captureScreenshot", params, c.ctx.cancel);
  if (!shot) return tool_error_output(shot.error());
  auto data = json_raw_str_arg(*shot, "data");
  if (!data) return tool_error_output("The browser returned no screenshot");
  auto bytes = base64_decode(*data);
  data.reset();
  if (!bytes) return tool_error_output("The screenshot is not valid base64");
  auto path = media_file_path(media_dir(c.core.workspace_dir, c.ctx.workdir), "screenshot", "png");
  if (!path) return tool_error_output(path.error());
  if (auto written = media_file_write(*path, *bytes); !written) return tool_error_output(written.error());
  const std::string address = browser_page_url(tab->s(), tab->p(), c.ctx.cancel).value_or("");
  return done(fmt::format("Saved a screenshot of {} to {}\n{}", address, path->string(), media_line(*path)));
}

// Closes the conversation's page; the browser ends with the last page, asked to close so that the profile
// keeps its sign-ins.
ToolOutput browser_close(Call& c) {
  auto lock = browser_slot_lock(browser_state_init(), c.ctx.cancel);
  if (!lock) return tool_error_output("Cancelled");
  std::shared_ptr<BrowserSession>& session = lock->session();
  if (!session || !browser_page_close(*session, c.ctx.session_id, c.ctx.cancel)) return done("The browser was not open.");
  c.page = nullptr;
  if (session->pages.empty()) {
    std::shared_ptr<BrowserSession> last = std::move(session);
    lock->release();
    browser_session_end(*last, std::chrono::seconds(2));
  }
  return done("Closed the browser.");
}

ToolOutput call_run(Call& c) {
  if (c.name == "browser_open") return browser_open(c);
  if (c.name == "browser_read") return browser_read(c);
  if (c.name == "browser_click") return browser_click(c);
  if (c.name == "browser_type") return browser_type(c);
  if (c.name == "browser_screenshot") return browser_screenshot(c);
  if (c.name == "browser_close") return browser_close(c);
  return tool_error_output(fmt::format("Unknown browser tool {}", c.name));
}

// The page's JavaScript dialogs were dismissed as they opened: the answer says so.
void dialogs_note(const Call& c, ToolOutput& out) {
  if (!c.used || !c.page) return;
  const auto [count, first] = browser_dialogs_take(*c.used, *c.page);
  if (count == 0) return;
  out.content += count == 1 ? fmt::format("\n\nThe page showed a JavaScript dialog ({}); it was dismissed.", first)
                            : fmt::format("\n\nThe page showed {} JavaScript dialogs (the first: {}); each was dismissed.", count, first);
}
}  // namespace

ToolOutput browser_tool_run(std::string_view name, AppCore& core, const RunContext& ctx, const ToolsConfig& tools,
                            const Json& input, const ApprovalAsk& ask) {
  auto permit = browser_page_permit(browser_state_init(), ctx.session_id, ctx.cancel);
  if (!permit) return tool_error_output("Cancelled");
  Call c{name, core, ctx, tools, input, ask, std::move(*permit), nullptr, nullptr};
  ToolOutput out = call_run(c);
  dialogs_note(c, out);
  return out;
}
