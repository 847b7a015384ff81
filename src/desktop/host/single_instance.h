// One running copy at a time. The GTK application registers the identifier on the session bus; a second
// launch finds the running copy there, hands it its arguments and working folder (as an activation),
// and ends with status 0 before it opens the database. The running copy brings its window back.
#pragma once

#include <string>
#include <vector>

#include "desktop/host/host.h"

// The running copy's side of a second launch: the arguments and folder are ignored; the window shows.
void single_instance_callback(Host& host, const std::vector<std::string>& args, const std::string& cwd);

// Shows, un-minimises and focuses the window "main", in that order; each step's failure is ignored, and a
// missing window is no error.
void show_main_window(Host& host);
