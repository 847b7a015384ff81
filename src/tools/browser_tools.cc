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

// The gate lets the browser reach what this run allows: a page left by another run loses that run's
// approvals as soon as this one takes the browser.
void gate_update(const Call& c, BrowserSession& session) {
  if (!session.gate) return;
  session.gate->policy_set(GatePolicy{c.ctx.permission_mode == "auto",
                                      c.ctx.browser_origins ? *c.ctx.browser_origins : std::vector<std::string>{}});
}

std::expected<BrowserSession*, std::string> take(Call& c, BrowserLaunch launch) {
  auto session = browser_session_ensure(c.lock, c.core.data_dir, c.tools, launch, c.ctx.cancel);
  if (session) gate_update(c, **session);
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

// The origin of an http or https address that is local or private, judged as the browser's gate judges
// it; none for any other address.
std::optional<std::string> local_origin(std::string_view address) {
  const std::optional<WebUrl> url = web_url_parse(address);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  if (!browser_host_judge(*url).local) return std::nullopt;
  return url->scheme + "://" + url->host + ":" + std::to_string(url->port_or_default());
}

bool origin_allowed(const Call& c, const std::string& origin) {
  return c.ctx.browser_origins && std::ranges::find(*c.ctx.browser_origins, origin) != c.ctx.browser_origins->end();
}

void origin_allow(const Call& c, BrowserSession& session, const std::string& origin) {
  if (!c.ctx.browser_origins || origin_allowed(c, origin)) return;
  c.ctx.browser_origins->push_back(origin);
  gate_update(c, session);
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
    if (!address) return tool_error_output(fmt::format("Could not tell which address the page is on ({}), so nothing was done.", address.error()));
    const std::optional<std::string> origin = local_origin(*address);
    if (!origin || origin_allowed(c, *origin)) return std::nullopt;
    if (!approve_held(c, local_question(*address))) {
      (void)cdp_call(session, "Page.navigate", {{"url", "about:blank"}}, c.ctx.cancel);
      return tool_error_output(fmt::format("The page went on to a local or private address ({}) and was left. {}", *address,
                                           approval_refusal_text(c.ctx.interactive)));
    }
    origin_allow(c, session, *origin);
    if (auto loaded = cdp_call(session, "Page.navigate", {{"url", *address}}, c.ctx.cancel); !loaded)
      return tool_error_output(loaded.error());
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
  std::optional<std::string> origin = local_origin(url_text);
  if (!origin && !web_url_parse(url_text)) origin = url_text;
  const bool asked = origin && c.ctx.permission_mode != "auto";
  if (asked && !approve_held(c, local_question(url_text))) return tool_error_output(approval_refusal_text(c.ctx.interactive));
  auto session = take(c, BrowserLaunch::Allowed);
  if (!session) return tool_error_output(session.error());
  if (asked) origin_allow(c, **session, *origin);
  const Json params = {{"url", url_text}};
  auto navigated = cdp_call(**session, "Page.navigate", params, c.ctx.cancel);
  if (!navigated) {
    // The connection or the browser is broken: start a new one and try once more.
    if (auto old = std::move(c.lock.session())) browser_session_kill(*old);
    auto fresh = take(c, BrowserLaunch::Allowed);
    if (!fresh) return tool_error_output(fmt::format("{}; {}", navigated.error(), fresh.error()));
    session = fresh;
    navigated = cdp_call(**session, "Page.navigate", params, c.ctx.cancel);
    if (!navigated) return tool_error_output(navigated.error());
  }
  if (auto error = json_raw_str_arg(*navigated, "errorText")) {
    // The gate refusing a tunnel to a local address shows as a failed navigation: that address is asked
    // about first.
    if (auto left = page_guard(c, **session)) return std::move(*left);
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
  if (asked) {
    auto now = describe(**session, c.input, c.ctx.cancel);
    if (!now) return tool_error_output(now.error());
    if (now->label != before->label || now->submit != before->submit) return tool_error_output(std::string(kChangedRefusal));
  }
  if (auto clicked = run_script(**session, browser_click_script(c.input), c.ctx.cancel); !clicked)
    return tool_error_output(clicked.error());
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
  if (!before->editable) return tool_error_output("That element is not a text field");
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
  if (asked) {
    auto now = describe(**session, c.input, c.ctx.cancel);
    if (!now) return tool_error_output(now.error());
    if (now->secret) return tool_error_output(std::string(kSecretRefusal));
    if (!now->editable) return tool_error_output("That element is not a text field");
    if (now->label != before->label) return tool_error_output(std::string(kChangedRefusal));
  }
  BrowserSession& s = **session;
  const Cancel& cancel = c.ctx.cancel;
  if (auto focused = run_script(s, browser_focus_script(c.input, clear), cancel); !focused)
    return tool_error_output(focused.error());
  if (clear) {
    for (const char* type : {"keyDown", "keyUp"})
      if (auto failed = key(s, {{"type", type}, {"key", "Backspace"}, {"code", "Backspace"}, {"windowsVirtualKeyCode", 8}}, cancel))
        return std::move(*failed);
  }
  if (!text.empty())
    if (auto typed = cdp_call(s, "Input.insertText", {{"text", text}}, cancel); !typed) return tool_error_output(typed.error());
  if (!submit) return done(fmt::format("Typed {} characters into \"{}\".", char_count(text), before->label));
  if (auto failed = key(s, {{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}, {"text", "\r"}}, cancel))
    return std::move(*failed);
  if (auto failed = key(s, {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}}, cancel))
    return std::move(*failed);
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

ToolOutput browser_close(Call& c) {
  std::unique_ptr<BrowserSession> session = std::move(c.lock.session());
  if (!session) return done("The browser was not open.");
  browser_session_kill(*session);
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
