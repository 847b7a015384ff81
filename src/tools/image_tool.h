// The image_generate tool: a prompt becomes one or more pictures in the call's media folder, made by the
// maker's image service (through the hosted connector, paid with the account's credits) or by OpenAI's
// images API (with the user's key).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "cloud/account_seam.h"
#include "platform/cancel.h"
#include "platform/json.h"
#include "storage/app_config.h"
#include "tools/tool_args.h"

// Calls one tool of the hosted connector; connector_tool_call unless a test replaces it.
using ConnectorCall = std::function<std::expected<ConnectorCallResult, std::string>(std::string_view tool, const Json& arguments)>;

// Connector switched on, its tokens stored and a user signed in. Contacts nobody.
bool kestrova_services_ready(AppCore& core, const AppConfig& config);

// The extension of a downloaded picture: "jpg", "webp" or "png", by its content type or its address (cut at
// the first "?" and lower-cased).
std::string image_extension_for(std::string_view content_type, std::string_view url);

ToolText image_tool_run(AppCore& core, const AppConfig& config, const Json& input, const std::optional<std::string>& workdir,
                        const Cancel& cancel, const ConnectorCall& connector = {});
