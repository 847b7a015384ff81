// The application's own scheme, "corvane://localhost/...": a secure, CORS-enabled scheme that answers
// every request from the embedded interface files. Each request is decoded on a task of its own and
// answered back on the main thread. The page itself is answered only once the back end is set up, with the
// answers to its first calls written into it while nothing else can change them.
#pragma once

#include "desktop/host/host.h"

void asset_scheme_register(Host& host, WebKitWebContext* context);
// Answers the requests for the page that arrived before the back end was set up. Call once it is.
void asset_scheme_core_ready(Host& host);
