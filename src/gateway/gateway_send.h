// Sending a text to a chat: the one road into chats of every platform. The chat replies, the chat
// commands and approval prompts, the scheduler's deliveries and the agent's send_message tool all come
// here. It does not check that the chat is paired or that the platform's bot runs; callers do.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "gateway/bot_adapter.h"
#include "platform/cancel.h"
#include "platform/result.h"

// Sends the text to the chat, split to the platform's length limit (a platform without one gets it whole),
// one chunk after the other, through the outbox: a chunk refused for a passing reason is tried again, and
// a refusal that stays ends the send (the chunks before it stay delivered). A failure is
// "GATEWAY_SEND_FAILED" 502 with a sentence for a person: "Unknown platform {}", a missing token, an invalid
// chat id, or the platform's own refusal (with any bot token removed from it). A send on behalf of a run
// passes the run's token as `stop`: a Stop ends the send at once and drops the parts not sent yet
// ("CANCELLED" 499 "Stopped").
[[nodiscard]] Result<void> gateway_send(AppCore& core, std::string_view platform, std::string_view chat_id,
                                        std::string_view text, const Cancel* stop = nullptr);

// The messages the text is sent as on the platform: cut to its limit, or whole on a platform without one;
// never one of white space alone.
std::vector<std::string> gateway_text_parts(const BotAdapter& adapter, std::string_view text);

// The text cut at line feeds into chunks of at most `limit` UTF-16 code units (a character beyond U+FFFF
// counts two); a longer line is cut into pieces of at most `limit`. No chunk is white space alone (white
// space between two chunks is dropped); "(empty)" when nothing but white space would be sent.
std::vector<std::string> text_split_chunks(std::string_view text, std::size_t limit);

// The text's length in UTF-16 code units, the measure of the parts' limit: a character beyond U+FFFF (most
// emoji) counts two.
std::size_t text_utf16_length(std::string_view text);
