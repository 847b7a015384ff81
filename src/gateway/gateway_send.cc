#include "gateway/gateway_send.h"

#include <fmt/format.h>

Result<void> gateway_send(AppCore&, std::string_view platform, std::string_view, std::string_view) {
  return fail("GATEWAY_UNAVAILABLE", fmt::format("Sending to a {} chat is not available", platform), 503);
}
