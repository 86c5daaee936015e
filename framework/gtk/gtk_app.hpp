// The framework on GTK 3 + WebKitGTK 4.1. This header carries no GTK or WebKit
// types; everything toolkit-specific stays in gtk_app.cpp.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "framework/framework.hpp"

namespace tesk::framework::gtk {

// Runs the application: takes the single-instance lock (a later launch hands
// its arguments to the running instance and returns 0), builds the configured
// windows with their web views, runs the set-up step, then the event loop.
// Returns the exit code given to App::exit; 101 when the set-up step failed.
int run(AppConfig config, Handlers handlers, int argc = 0, char** argv = nullptr);

// Test support, on the main thread of a running application.
// Runs `body` as the body of an async function in the window's page and
// passes its JSON result on.
void call_page_function(App& app, const std::string& label, const std::string& body,
                        std::function<void(std::expected<Json, std::string>)> done);
// Writes the visible part of the window's page as a PNG file.
void snapshot_png(App& app, const std::string& label, const std::filesystem::path& file,
                  std::function<void(std::expected<void, std::string>)> done);

}  // namespace tesk::framework::gtk
