/*
 * Checks that an event-stream parser yields the same events however its input bytes are divided. A
 * table pairs each stream with the events it must give, and both sides are flattened to text for
 * comparison. The parser carries unfinished input and the last id from one feed to the next, so
 * each pass over a stream starts with a fresh one.
 */
#include "platform/sse.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string_view name;
  std::string_view stream;
  std::vector<SseEvent> events;
};

// Makes one comparable, printable string: the first row becomes "{message|hello|}", with nothing
// after the last bar because no id was set.
std::string describe(const std::vector<SseEvent>& events) {
  std::string out;
  for (const auto& e : events) out += "{" + e.event + "|" + e.data + "|" + e.id + "}";
  return out;
}

const Case kCases[] = {
    {"one event", "data: hello\n\n", {{"message", "hello", ""}}},
    {"named event, data lines joined", "event: delta\ndata: a\ndata: b\n\n", {{"delta", "a\nb", ""}}},
    {"CRLF line ends", "event: x\r\ndata: y\r\n\r\n", {{"x", "y", ""}}},
    {"CR line ends", "data: one\r\rdata: two\r\r", {{"message", "one", ""}, {"message", "two", ""}}},
    {"mixed line ends", "data: a\r\n\ndata: b\n\r", {{"message", "a", ""}, {"message", "b", ""}}},
    {"comments ignored", ": keep-alive\n\ndata: z\n:note\n\n", {{"message", "z", ""}}},
    {"one leading space dropped", "data:tight\n\ndata:  two\n\n", {{"message", "tight", ""}, {"message", " two", ""}}},
    {"colon inside the value", "data: {\"a\":1}\n\n", {{"message", "{\"a\":1}", ""}}},
    {"id carries over", "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
     {{"message", "a", "7"}, {"message", "b", "7"}, {"message", "c", ""}}},
    {"no data, no event; type resets", "event: ping\n\ndata: q\n\n", {{"message", "q", ""}}},
    {"empty data lines", "data\ndata:\n\n", {{"message", "\n", ""}}},
    {"unknown fields ignored", "retry: 10\nfoo: bar\ndata: c\n\n", {{"message", "c", ""}}},
    {"unfinished event discarded", "data: a\n\ndata: partial\n", {{"message", "a", ""}}},
    {"byte-order mark dropped", "\xEF\xBB\xBF" "data: bom\n\n", {{"message", "bom", ""}}},
    {"multibyte text kept whole", "data: caf\xC3\xA9 \xE2\x9C\x93\n\n", {{"message", "caf\xC3\xA9 \xE2\x9C\x93", ""}}},
};

// The list is moved in and handed back, so events from successive feeds pile up in order.
std::vector<SseEvent> feed_all(SseParser& parser, std::string_view part, std::vector<SseEvent> into) {
  for (auto& e : parser.feed(part)) into.push_back(std::move(e));
  return into;
}

}  // namespace

TEST(SseParser, EventsDoNotDependOnHowTheStreamIsCut) {
  for (const auto& c : kCases) {
    const std::string want = describe(c.events);
    {
      SseParser parser;
      EXPECT_EQ(describe(parser.feed(c.stream)), want) << c.name << ": whole";
    }
    // Both ends count: the 13 bytes of the first row give 14 cuts, two of them with an empty part.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SseParser parser;
      auto events = feed_all(parser, c.stream.substr(0, cut), {});
      // An empty feed must change nothing. After "event: x\r" the parser still has to take the
      // coming "\n" as part of that line end; read as a blank line, it would reset the type to
      // "message".
      events = feed_all(parser, "", std::move(events));
      events = feed_all(parser, c.stream.substr(cut), std::move(events));
      EXPECT_EQ(describe(events), want) << c.name << ": cut at " << cut;
    }
    {
      SseParser parser;
      std::vector<SseEvent> events;
      // The view covers a loop variable that the next byte replaces, so the parser must copy what
      // it still needs.
      for (char ch : c.stream) events = feed_all(parser, std::string_view(&ch, 1), std::move(events));
      EXPECT_EQ(describe(events), want) << c.name << ": byte by byte";
    }
  }
}
