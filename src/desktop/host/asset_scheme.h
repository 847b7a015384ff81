// The application's own scheme, "corvane://localhost/...": a secure, CORS-enabled scheme that answers
// every request from the embedded interface files. Each request is decoded on a task of its own and
// answered back on the main thread.
#pragma once

#include "desktop/host/host.h"

void asset_scheme_register(Host& host, WebKitWebContext* context);
