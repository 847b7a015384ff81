// The chat-bot gateway's part of the application state. It lives behind one lock in AppCore, is created
// empty at setup and is filled by the bots as they start, publish their status, pair chats and ask for
// approvals in chats.
#pragma once

struct GatewayState {
  long generation = 0;  // counts bot starts, so a stopped bot's late updates can be told apart
};
