// The interface's first view: the moment the page has drawn the interface itself (the rail beside the
// conversation with its composer, or the first-run form), not the empty canvas it shows while its first
// answers are on their way. The host starts the start-up work that can wait at that moment, so that it
// does not compete with the page's first calls; with `--report-first-view` it also prints the line
// "first-view" on standard output (start-up measurements).
#pragma once

#include <string_view>

#include "desktop/host/host.h"

// The page script that tells the handler "corvane-first-view" once, two frames after the interface was
// first drawn (the first frame painted with it).
std::string_view first_view_probe_script();

// Adds the probe and its handler to the web view's content manager; `host.on_first_view` runs once when it
// reports.
void first_view_attach(Host& host, WebKitUserContentManager* content);
