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

// Test support. Nothing of the program calls these; a test uses them to read
// and drive a real page from outside it, and the page itself runs no test code.

// The script world that the test side's scripts run in: it shares the page's
// document but none of its script globals, so the page cannot see or reach it.
inline constexpr const char* test_world = "tesk-test";

// Before `run`: a script that every page load runs in `test_world` at document
// start, before any script of the page (for instance to note the policy's
// violation events from the first one on). Empty (the default): none.
void set_test_document_start_script(std::string script);

// On the main thread of a running application: runs `body` as the body of an
// async function in the window's page (in the page's own world, or in `world`
// when given) and passes its JSON result on.
void call_page_function(App& app, const std::string& label, const std::string& body,
                        std::function<void(std::expected<Json, std::string>)> done, const char* world = nullptr);
// Writes the visible part of the window's page as a PNG file.
void snapshot_png(App& app, const std::string& label, const std::filesystem::path& file,
                  std::function<void(std::expected<void, std::string>)> done);

}  // namespace tesk::framework::gtk
