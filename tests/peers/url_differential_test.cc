// Our address parser against Node's URL, the WHATWG URL Standard as browsers implement it: a table of
// addresses seen in real use and a few thousand generated from their parts, absolute and relative to a
// base. Both must accept and refuse the same addresses and agree on href, host and port. Node parses
// offline; nothing here touches the network.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/json_fields.h"
#include "platform/process.h"
#include "platform/url.h"
#include "support/temp_dir.h"

namespace {
// Looks in two fixed directories, /usr/bin first, and does not consult PATH. An empty path means
// that node was not found, which the test turns into a skip.
std::filesystem::path node_program() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"})
    if (std::filesystem::exists(std::filesystem::path(dir) / "node")) return std::filesystem::path(dir) / "node";
  return {};
}

// The oracle script lies beside this source file. If the compiler was given a relative path,
// __FILE__ is relative too and is resolved against the working directory at program start.
const std::filesystem::path kOracle =
    std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path() / "url_oracle.mjs");

// Without a base the input must stand as an address by itself. An empty input is a valid case too:
// against a base it refers to the base itself.
struct UrlCase {
  std::string input;
  std::optional<std::string> base;
};

// Some literals are split, as in "\xBC" "cher.de", because a hex escape takes in all hex digits
// that follow, and the c would become part of it. The \x63 in another entry spells a c for the
// same reason.
const char* const kRealWorld[] = {
    "https://example.com",
    "https://example.com/docs/page.html#section-2",
    "https://en.wikipedia.org/wiki/Caf\xC3\xA9",
    "https://www.google.com/search?q=hello world&hl=en",
    "http://b\xC3\xBC" "cher.de/katalog",
    "https://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/",
    "https://xn--bcher-kva.ch/",
    "http:example.com/path",
    "http:\\\\example.com\\a\\b",
    "https://user:pa ss@example.com:8443/x?y=1#z",
    "http://127.0.0.1:8080/api",
    "http://0x7f.1/",
    "http://2130706433/",
    "http://[::1]:3000/",
    "http://[2001:DB8:0:0:0:0:0:1]/",
    "http://[::ffff:192.168.0.1]/",
    "http://example.com:65535/",
    "http://example.com:65536/",
    "http://example.com:443/",
    "https://example.com:443/",
    "  https://example.com/\tpath\n  ",
    "https://EXAMPLE.COM/A/./B/../C",
    "https://example.com/%7Euser/a%2fb",
    "https://example.com/?q=\"<'>\"#`frag`",
    "https://example.com/a{b}|c^d",
    "http://exa mple.com/",
    "http://example.com%2F/",
    "http://%65xample.com/",
    "http://foo.0x/",
    "http://1.2.3.4.5/",
    "http://256.0.0.1/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1/",
    "http://user@/",
    "http:///example.com",
    "https:",
    "//example.com/no-scheme",
    "ftp://files.example.com/pub/",
    "wss://socket.example.com:9000/live",
    "file:///etc/passwd",
    "mailto:someone@example.com",
    "javascript:alert(1)",
    "localhost:8080",
    "https://\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85\xE3\x80\x82\x63om/",
    "https://fa\xC3\x9F.de/",
    "https://example.com./trailing-dot",
    "https://a..b/",
    "https://a_b.example.com/",
};

// Relative references as servers send them in Location headers, against two bases.
const char* const kBases[] = {"https://example.com/dir/page.html?x=1#top", "http://user:pw@[::1]:8080/a/b/c"};
const char* const kReferences[] = {
    "/root", "other.html", "../up", "../../../../too-far", "./same", "?only-query", "#only-fragment", "",
    "//other.example.org/path", "\\\\backslash.example/p", "https:relative", "http:relative", "https://abs.example/",
    "ftp:x", "%2e%2E/x", ".", "..", "/a/b/../../c", "?q= a b", "  /trimmed  ", "mailto:x@y", "http://[bad"};

// Addresses built from parts, many of them odd or invalid on purpose.
std::vector<UrlCase> generated(std::size_t count) {
  // Repeated empty strings in the lists below are weights: 3 of 10 users, 3 of 13 ports and 3 of 6
  // wraps are empty, so enough plain addresses come out among the odd ones.
  const char* const schemes[] = {"http://", "https://", "HTTP://", "hTtPs://", "http:", "https:/", "http:\\\\", "http:///",
                                 "ws://", "ftp://", "https:\\/"};
  const char* const users[] = {"", "", "", "user@", "user:pass@", "us er:p@ss@", "a:@", ":b@", "@", "%40:%3A@"};
  const char* const hosts[] = {
      "example.com", "EXAMPLE.org", "sub.example.co.uk", "ex%41mple.com", "b\xC3\xBC" "cher.de", "xn--bcher-kva.de",
      "\xE4\xBE\x8B\xE3\x81\x88.jp", "Fa\xC3\x9F.de", "127.0.0.1", "0x7f.0.0.1", "0177.0.0.1", "2130706433", "1.2.3",
      "1.2.3.4.", "256.1.1.1", "1.2.3.4.5", "0x100000000", "[::1]", "[2001:db8::1]", "[::ffff:1.2.3.4]",
      "[1:0:0:2:0:0:0:3]", "[0:0:0:0:0:0:0:0]", "[fe80::1%25eth0]", "[::1", "exa mple.com", "a..b", "a_b.com",
      "foo.09", "foo.0x", "%zz.com", "ab%2ecom", "example.com.", "xn--a.com", "", "localhost", "[1::2::3]", "a<b.com",
      "\xEF\xBD\x85xample.com"};
  // These sit on the edges of the range: 65535 is the last valid port and 65536 the first invalid
  // one, :00080 is port 80, and the longest would overflow a 32-bit counter that had no limit
  // check.
  const char* const ports[] = {"", "", "", ":", ":80", ":443", ":0", ":65535", ":65536", ":8080", ":00080", ":x", ":99999999999"};
  const char* const paths[] = {"", "/", "/a/b", "/a/../b", "/./x", "/%2e%2E/y", "/a b", "/caf\xC3\xA9", "\\a\\b",
                               "/{x}|`^", "/a/./../..", "/%41%zz", "/a/b/", "//double"};
  const char* const queries[] = {"", "", "?", "?a=b c", "?'\"<>", "?caf\xC3\xA9", "?a=1&b=%20", "?`{}"};
  const char* const fragments[] = {"", "", "#", "#frag ment", "#caf\xC3\xA9", "#`x`", "#a#b"};
  const char* const wraps[] = {"", "", "", " ", "\t", "\n"};

  // The fixed seed makes a given build produce the same addresses on each run, so a failure can be
  // repeated. Changing a list or the number of picks changes the addresses generated after it.
  std::mt19937 random(20261213);
  // The list is taken by reference so that it stays an array and std::size can count it. Returning
  // std::string lets the parts be joined with +.
  auto pick = [&random](const auto& list) {
    return std::string(list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(random)]);
  };
  std::vector<UrlCase> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string input = pick(wraps) + pick(schemes) + pick(users) + pick(hosts) + pick(ports) + pick(paths) +
                        pick(queries) + pick(fragments) + pick(wraps);
    // One address in seven gets a tab (i = 3, 10, 17 and so on), since the URL Standard removes
    // tabs and newlines wherever they stand.
    if (i % 7 == 3) {  // a tab somewhere, never inside a character
      // The upper bound is the size itself, so the tab may also land at the end. Bytes of the form
      // 10xxxxxx continue a UTF-8 character and are stepped over: in C3 A9 a position on A9 moves
      // past it. Splitting the character would leave invalid UTF-8, which JSON cannot carry.
      std::size_t at = std::uniform_int_distribution<std::size_t>(0, input.size())(random);
      while (at < input.size() && (static_cast<unsigned char>(input[at]) & 0xC0) == 0x80) ++at;
      input.insert(at, "\t");
    }
    out.push_back({std::move(input), std::nullopt});
  }
  return out;
}

std::string case_line(const UrlCase& c) {
  // JSON escapes the tabs and newlines within an input, so each case stays on one line. The
  // answers are matched to cases by line position, and a raw newline would shift all that follow.
  return json_dump(Json{{"input", c.input}, {"base", c.base ? Json(*c.base) : Json(nullptr)}});
}
}  // namespace

// All cases go to one node process through a file, and its answers come back one per line in the
// same order. Each is then compared with what our parser makes of the same input and base.
TEST(UrlDifferential, AgreesWithNodeOnRealAndGeneratedAddresses) {
  const std::filesystem::path node = node_program();
  if (node.empty()) GTEST_SKIP() << "node is not installed";

  std::vector<UrlCase> cases;
  for (const char* input : kRealWorld) cases.push_back({input, std::nullopt});
  for (const char* base : kBases)
    for (const char* reference : kReferences) cases.push_back({reference, std::string(base)});
  for (UrlCase& c : generated(4000)) cases.push_back(std::move(c));

  TempDir dir;
  const std::filesystem::path list = dir.path() / "cases.jsonl";
  {
    // The inner block closes the stream, and so flushes the file, before node opens it.
    std::ofstream file(list);
    for (const UrlCase& c : cases) file << case_line(c) << "\n";
  }
  std::string out;
  auto child = process_spawn(ProcessSpec{.program = node.string(), .args = {kOracle.string(), list.string()}, .err = StdioMode::Inherit});
  ASSERT_TRUE(child) << child.error().message;
  (void)process_pump(*child, PumpOptions{.on_stdout = [&](std::string_view chunk) { out.append(chunk); }});
  std::vector<Json> answers;
  // Moving past each newline means that a final one adds no empty answer: "a\nb\n" gives two
  // lines. A last line without a newline is taken up to the end of the output.
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    // A line that does not parse becomes a null value instead of being dropped, so later answers
    // keep their positions.
    answers.push_back(json_parse(out.substr(start, end - start)).value_or(Json()));
    start = end == std::string::npos ? out.size() : end + 1;
  }
  // Fatal, because the loop below pairs answers with cases by index. A node process that stopped
  // halfway would give too few.
  ASSERT_EQ(answers.size(), cases.size());

  std::size_t accepted = 0, compared = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const UrlCase& c = cases[i];
    const Json& node_answer = answers[i];
    std::optional<WebUrl> base;
    // The base goes through our own parser too, so the relative cases also depend on it reading
    // both bases correctly.
    if (c.base) base = web_url_parse(*c.base);
    const std::optional<WebUrl> ours = web_url_parse(c.input, base ? &*base : nullptr);
    const std::string shown = json_dump(Json(c.input)) + (c.base ? " against " + *c.base : "");
    if (!json_flag_arg(node_answer, "ok")) {
      // Our parser may refuse either by returning nothing or by returning an address with an empty
      // host. An address with a host counts as accepted.
      EXPECT_FALSE(ours && !ours->host.empty()) << shown << " is refused by the standard, ours gives " << ours->href();
      continue;
    }
    // Fatal, since the lines below dereference the result: the first address that node accepts and
    // ours refuses ends the test. The other mismatches are collected and the loop goes on.
    ASSERT_TRUE(ours) << shown << " is accepted by the standard as " << json_str_arg(node_answer, "href");
    // Node's protocol includes the colon, as in "https:", while our scheme does not.
    EXPECT_EQ(ours->scheme + ":", json_str_arg(node_answer, "protocol")) << shown;
    if (ours->host.empty()) continue;  // a scheme we read only by name
    ++accepted;
    EXPECT_EQ(ours->href(), json_str_arg(node_answer, "href")) << shown;
    EXPECT_EQ(ours->host_port(), json_str_arg(node_answer, "host")) << shown;
    // Node reports a default or missing port as an empty string, which must match an unset port on
    // our side.
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", json_str_arg(node_answer, "port")) << shown;
    ++compared;
  }
  // Refused addresses skip the detailed checks, so a run in which node refused nearly everything
  // could pass without proving much. With 48 real, 44 relative and 4000 generated cases, 4092 in
  // all, more than 1023 must reach them.
  EXPECT_GT(accepted, cases.size() / 4) << "the generator should make mostly valid addresses";
  EXPECT_EQ(compared, accepted);
}
