/*
 * Turns a tool call's name and summary into the short texts the monitor shows. Labels are built by
 * splitting the name and cutting the summary with text_truncate_ellipsis. Services are found by
 * matching name and summary together against one compiled pattern set, and only when that finds
 * nothing does the tool name alone decide a category. The order of both tables matters: it sets
 * the order of the services found and which category wins.
 */
#include "runs/monitor_labels.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <re2/re2.h>
#include <re2/set.h>

#include "platform/text.h"

namespace {
constexpr std::size_t kLabelSummaryChars = 90;

// Service name and the pattern that recognises it in a tool call, matched without regard to case.
constexpr std::pair<std::string_view, std::string_view> kServiceTable[] = {
    {"gmail", R"(gmail|mail\.google)"},
    {"google-calendar", R"(google[\-. ]?calendar|\bgcal\b|calendar\.google)"},
    {"google-drive", R"(google[\-. ]?drive|gdrive|drive\.google)"},
    {"google-docs", R"(google[\-. ]?docs|docs\.google)"},
    {"google-sheets", R"(google[\-. ]?sheets|sheets\.google)"},
    {"microsoft-outlook", R"(outlook)"},
    {"microsoft-teams", R"(ms[\- ]?teams|microsoft[\-. ]?teams|teams\.microsoft)"},
    {"github", R"(github|(^|[\s;&|])gh\s)"},
    {"gitlab", R"(gitlab)"},
    {"vercel", R"(vercel)"},
    {"cloudflare", R"(cloudflare|wrangler)"},
    {"aws", R"(\baws\b|amazonaws)"},
    {"docker", R"(docker)"},
    {"postgresql", R"(postgres|\bpsql\b)"},
    {"supabase", R"(supabase)"},
    {"sentry", R"(sentry)"},
    {"npm", R"(\bnpm\b|npmjs)"},
    {"notion", R"(notion)"},
    {"confluence", R"(confluence)"},
    {"jira", R"(\bjira\b|atlassian\.net/browse)"},
    {"airtable", R"(airtable)"},
    {"dropbox", R"(dropbox)"},
    {"slack", R"(slack)"},
    {"discord", R"(discord)"},
    {"telegram", R"(telegram|\bt\.me/)"},
    {"whatsapp", R"(whatsapp)"},
    {"zoom", R"(zoom\.us|mcp +zoom\b)"},
    {"linear", R"(\blinear\b|linear\.app)"},
    {"trello", R"(trello)"},
    {"asana", R"(asana)"},
    {"figma", R"(figma)"},
    {"hubspot", R"(hubspot)"},
    {"salesforce", R"(salesforce)"},
    {"stripe", R"(stripe)"},
    {"shopify", R"(shopify)"},
    {"x", R"(twitter|\bx\.com/)"},
    {"linkedin", R"(linkedin)"},
    {"youtube", R"(youtube|youtu\.be)"},
    {"instagram", R"(instagram)"},
};

// Every service pattern in one set, compiled once on first use and shared read-only by every run: a tool
// call's text is read once for all of them instead of once per pattern.
const RE2::Set& service_patterns() {
  // Initialised once even when several threads arrive together. The set is never freed, so it
  // stays valid for threads still running at exit.
  static const RE2::Set* patterns = [] {
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    auto* out = new RE2::Set(options, RE2::UNANCHORED);
    // Add numbers the patterns from 0 in the order they are added, so a hit is also an index into
    // kServiceTable. Skipping or reordering entries here would attach hits to the wrong names.
    for (const auto& service : kServiceTable) {
      // A pattern that does not parse yields -1. That is a mistake in the table, so the process
      // stops at first use.
      if (out->Add(service.second, nullptr) < 0) {
        std::fprintf(stderr, "valid service regex\n");
        std::abort();
      }
    }
    // Has to follow the last Add and precede the first Match.
    if (!out->Compile()) {
      std::fprintf(stderr, "service regexes compile\n");
      std::abort();
    }
    return out;
  }();
  return *patterns;
}

struct Category {
  std::string_view name;
  std::vector<std::string_view> words;
};
// The first category with a word found anywhere in the name wins, so the order decides:
// "read_memory" is "files" because "read" is tried before "memory". Words must be in lower case,
// since the name is lower-cased before the search.
const Category kCategories[] = {
    {"kestrova", {"kestrova"}},
    {"browser", {"browser"}},
    {"web", {"web_search", "websearch", "web_fetch", "webfetch", "fetch", "http"}},
    {"shell", {"bash", "shell", "command", "exec", "terminal"}},
    {"files", {"read", "write", "edit", "glob", "grep", "file", "notebook"}},
    {"memory", {"memory"}},
    {"skill", {"skill"}},
    {"schedule", {"schedule", "cron"}},
    {"message", {"message", "send"}},
    {"media", {"image", "media", "video", "audio"}},
};
}  // namespace

// Splitting first means that line breaks and repeated blanks do not count towards n, and that text
// of white space alone gives an empty string.
std::string text_truncate_ellipsis(std::string_view text, std::size_t n) {
  std::string joined;
  for (std::string_view word : split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (char_count(joined) <= n) return joined;
  // The ellipsis comes on top of the limit: 141 characters with n = 140 give 140 and then "…".
  return truncate_chars(joined, n) + "…";
}

std::string tool_step_label(std::string_view tool_name, std::string_view summary) {
  std::string_view rest = tool_name;
  if (rest.starts_with("mcp__") && rest.size() > 4) rest.remove_prefix(5);
  std::string name;
  while (true) {
    // For "mcp__github__create_issue" the prefix is already gone: the first pass takes "github",
    // the second finds no "__", takes "create_issue" and ends. The leftmost "__" is cut, so
    // "a___b" gives "a" and "_b".
    const std::size_t cut = rest.find("__");
    const std::string_view piece = rest.substr(0, cut);
    if (!piece.empty()) {
      if (!name.empty()) name += " · ";
      name += piece;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  const std::string cut_summary = text_truncate_ellipsis(summary, kLabelSummaryChars);
  if (cut_summary.empty()) return name;
  return name + " · " + cut_summary;
}

std::optional<std::string_view> tool_monitor_category(std::string_view tool_name) {
  const std::string lower = to_lower_unicode(tool_name);
  for (const Category& category : kCategories)
    for (std::string_view word : category.words)
      if (lower.find(word) != std::string::npos) return category.name;
  return std::nullopt;
}

std::vector<std::string> tool_services_found(std::string_view tool_name, std::string_view summary) {
  std::string text = std::string(tool_name) + " " + std::string(summary);
  // An underscore counts as a word character for \b, so without this \blinear\b would miss the
  // name in "mcp__linear__list".
  for (char& c : text)
    if (c == '_') c = ' ';
  std::vector<int> hits;
  (void)service_patterns().Match(text, &hits);
  std::ranges::sort(hits);  // in the table's order
  std::vector<std::string> found;
  for (int hit : hits) found.emplace_back(kServiceTable[hit].first);
  if (found.empty()) {
    // Uses the name as given, because words such as "web_search" contain the underscore replaced
    // above.
    if (auto category = tool_monitor_category(tool_name)) found.emplace_back(*category);
  }
  return found;
}
