// For start-up measurements: with `--report-first-view` the program prints the line "first-view" on
// standard output once the interface has drawn its first view (the root element has content and a frame
// has been painted after that).
#pragma once

#include "desktop/host/host.h"

void first_view_report_attach(Host& host, WebKitUserContentManager* content);
