/*
 * Cuts event-stream text into events, either from a complete body in one call or chunk by chunk.
 * The parser collects bytes in line_ until a line break, when line_end splits the line, field
 * stores its value, and an empty line makes dispatch emit the event. Unfinished lines and events
 * stay in the members between calls, so one parser must serve one stream, fed in order.
 */
#include "platform/sse.h"

#include "platform/text.h"

std::vector<std::string> sse_joined_data(std::string_view body) {
  std::vector<std::string> events;
  std::string data;
  auto event_end = [&] {
    if (!data.empty()) events.push_back(std::move(data));
    data.clear();
  };
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    const bool ended = end != std::string_view::npos;
    body.remove_prefix(ended ? end + 1 : body.size());
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      // utf8_next moves next past one character, so white space wider than a byte is dropped
      // whole.
      for (std::size_t next = 0; !line.empty(); line.remove_prefix(next)) {
        next = 0;
        if (!is_unicode_space(utf8_next(line, next))) break;
      }
      data.append(line);
    } else if (trim(line).empty()) {
      event_end();
    }
  }
  event_end();
  return events;
}

std::vector<SseEvent> SseParser::feed(std::string_view chunk) {
  std::vector<SseEvent> out;
  if (chunk.empty()) return out;
  std::size_t pos = 0;
  // With "data: a\r" and then "\ndata: b", counting that newline would add an empty line and
  // dispatch too early.
  if (after_cr_ && chunk.front() == '\n') pos = 1;
  after_cr_ = false;
  while (pos < chunk.size()) {
    std::size_t end = chunk.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      line_.append(chunk.substr(pos));
      break;
    }
    line_.append(chunk.substr(pos, end - pos));
    line_end(out);
    pos = end + 1;
    if (chunk[end] == '\r') {
      if (pos == chunk.size()) after_cr_ = true;
      else if (chunk[pos] == '\n') ++pos;
    }
  }
  return out;
}

void SseParser::line_end(std::vector<SseEvent>& out) {
  std::string_view line = line_;
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  if (line.empty()) {
    dispatch(out);
  } else if (line.front() != ':') {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      field(line, {});
    } else {
      std::string_view value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      field(line.substr(0, colon), value);
    }
  }
  line_.clear();
}

void SseParser::field(std::string_view name, std::string_view value) {
  if (name == "event") {
    event_ = value;
  } else if (name == "data") {
    data_.append(value);
    data_.push_back('\n');
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  }
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  if (!data_.empty()) {
    // Lines a and b were stored as "a\nb\n", and the last newline goes; a lone empty data line
    // leaves just a newline, so its event is sent with empty data.
    data_.pop_back();
    out.push_back(SseEvent{event_.empty() ? "message" : std::move(event_), std::move(data_), last_id_});
  }
  // Reset even without data, so an event name cannot carry over to the next event; last_id_ stays.
  event_.clear();
  data_.clear();
}
