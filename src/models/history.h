// The stored messages of a session turned into the model conversation that every native request starts
// from: the latest summary replaces what it covers, command-line activity rows stay out, and a tool call
// that never got its result is answered as interrupted so that every back end accepts the conversation.
#pragma once

#include <vector>

#include "models/blocks.h"
#include "storage/sessions_store.h"

inline constexpr const char* kInterruptedToolResult = "Interrupted before this tool ran.";

// Rows in id order to turns. Never fails: what cannot be read falls back to the row's text or is left out.
std::vector<ModelTurn> history_to_turns(const std::vector<StoredMessage>& messages);
