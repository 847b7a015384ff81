// The one road out of the agent's browser: an HTTP proxy of our own on 127.0.0.1 that the browser must use
// for every request, loopback included (pages, subresources, redirect hops, WebSockets, form posts,
// workers). Each conversation's browser context has a gate of its own, so a request is judged by the
// approvals of the conversation whose page made it.
//
// For each request the gate resolves the host itself, judges the addresses it got and then connects to
// exactly those, so what the browser's own resolver would say never matters (a name that answers public
// once and local the next time cannot slip through). A request to a local or private host is carried
// only when both hold at that moment:
//  - the host and port were allowed by the run that drives the page (or it runs in mode "auto"), at the
//    address the host leads to now: an approval is for a name at the address it was given at; once that
//    run has ended, nothing is;
//  - everything of the context that can make requests (its page, judged by its document's origin, and
//    any other page or worker) is on an allowed origin: a public page never reaches a local service,
//    whatever was approved, and neither does a popup or frame it leaves behind. The page's own blank start
//    counts as allowed only while the tools themselves move it to a local address.
// Otherwise it is refused before anything leaves; the tool then asks the user about the page's address and
// loads it again once allowed.
//
// Only processes of this account may use the gate: another account of the machine could otherwise reach
// the services this user allowed through it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"

// Where a host leads: the addresses to connect to, and whether any of them is local or private. A
// localhost name leads to this machine whatever the resolver says; a name that does not resolve here
// counts as local (the browser might still find it by other means) and has no address.
struct HostJudgement {
  std::vector<std::string> addresses;
  bool local = false;
};
HostJudgement browser_host_judge(const WebUrl& url);

// Tests only: answers the addresses of a name in place of the system resolver (an empty answer: the
// name does not resolve); nullptr restores the system's.
void browser_resolver_set_for_test(std::function<std::vector<std::string>(const std::string& host)> resolver);

// One local or private web origin that the user let a run's browser page reach, together with the
// addresses its host led to at that moment: the approval is for that name at those addresses, so a name
// that later leads elsewhere is asked about again.
struct BrowserApproval {
  std::string origin;                   // "scheme://host:port" as web_url_parse serialises them
  std::vector<std::string> addresses;  // where the host led when the user allowed it
};

// The origin that a page's address stands for: its own for http and https, the one inside for blob: and
// filesystem: addresses; none for any other address (about:, data:, ...), whose origin only the document
// can tell.
std::optional<WebUrl> browser_url_origin(std::string_view address);
// "scheme://host:port" of an http or https address, the port always written.
std::string browser_origin_text(const WebUrl& url);

// Of the addresses `judged` found for the url's host, those that an approval of its host and port covers
// (an approval is for the addresses it was given at); every one under `any_local`.
std::vector<std::string> browser_approved_addresses(bool any_local, const std::vector<BrowserApproval>& approvals,
                                                    const WebUrl& url, const HostJudgement& judged);

// What the run that drives the page allows: every local address ("auto"), or these approvals. Bound to a
// run (a token the run holds while it lasts), the policy allows nothing once the run has ended.
struct GatePolicy {
  bool any_local = false;
  std::vector<BrowserApproval> approvals;
  std::optional<std::weak_ptr<const void>> run;
};

// Stands for the page's own blank start in what GateSources answers.
inline constexpr std::string_view kGateBlankPage = "about:blank";

// The origins ("scheme://host:port", or "" when a document's origin is opaque or unknown, or
// kGateBlankPage) of everything in the gate's browser context that can make requests, as the browser holds
// them at the moment of asking; an error when the browser cannot tell.
using GateSources = std::function<std::expected<std::vector<std::string>, std::string>()>;

class BrowserGate {
 public:
  // Listens on a port of 127.0.0.1 the system picks.
  static std::expected<std::unique_ptr<BrowserGate>, std::string> start();
  // Stops accepting, ends every connection it carries and waits for them.
  ~BrowserGate();
  BrowserGate(const BrowserGate&) = delete;
  BrowserGate& operator=(const BrowserGate&) = delete;

  std::uint16_t port() const;
  // Apply to every request from now on. Without sources, no request to a local address is carried.
  void policy_set(GatePolicy policy);
  void sources_set(GateSources sources);
  // While set, the page's blank start counts as allowed: the tools are moving it to a local address.
  void moving_set(bool moving);
  // Why the gate last refused a request to this "host:port", if it did: a refused tunnel leaves the
  // browser nothing to show but an error code.
  std::optional<std::string> refusal_for(const std::string& host_port) const;
  // Forgets every refusal: a navigation starts.
  void refusals_clear();

  struct State;

 private:
  explicit BrowserGate(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};
