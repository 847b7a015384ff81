// Two readers of a server-sent-events stream (text/event-stream).
//
// SseParser, the standard incremental reader: callers feed it the body chunks of a streamed HTTP response as they arrive, cut
// anywhere (inside a line, between "\r" and "\n", inside a UTF-8 sequence), and get whole events back.
// It follows the event-stream rules: lines end in "\n", "\r\n" or "\r"; a line starting with ":" is a
// comment; "field: value" drops one space after the colon; "data" lines are joined with "\n"; a blank
// line dispatches the event; an event without data is not dispatched; a leading byte-order mark is
// dropped; an unfinished event at the end of the stream is discarded. The "retry" field is ignored, as
// reconnecting is the caller's business.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The data of each event of a whole stream, read the way an MCP server's answer stream is read: lines end at
// "\n" (a "\r" right before it goes with it; a lone "\r" ends nothing); a line that begins with "data:"
// adds the rest of it without its leading white space, and the data lines of one event are joined with no
// separator, so JSON cut anywhere over several lines, inside a string too, comes back whole; a line that
// is empty or white space only ends the event; every other line is ignored; the end of the stream ends
// the last event. Events without data are left out.
std::vector<std::string> sse_joined_data(std::string_view body);

struct SseEvent {
  std::string event;  // the "event" field, "message" when the event named none
  std::string data;   // the "data" lines joined with "\n"
  std::string id;     // the last "id" seen on the stream so far (it carries over to later events)
};

class SseParser {
 public:
  // Takes the next bytes of the stream; answers the events completed by them, in order.
  std::vector<SseEvent> feed(std::string_view chunk);

 private:
  void line_end(std::vector<SseEvent>& out);
  void field(std::string_view name, std::string_view value);
  void dispatch(std::vector<SseEvent>& out);

  std::string line_;        // the unfinished line
  bool after_cr_ = false;   // the last byte seen was "\r": a "\n" right after it ends nothing
  bool first_line_ = true;  // a byte-order mark may only open the first line
  std::string event_;
  std::string data_;        // each data line followed by "\n"
  std::string last_id_;
};
