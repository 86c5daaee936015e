// Reads and drives the program's real pages in the real GTK/WebKitGTK windows
// from a test's own thread, through the web view's script evaluation. The
// test's scripts run in a script world of their own: they see the page's
// document, and the page sees none of them. Link tesk_framework_gtk.
#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <string>
#include <thread>

#include "framework/gtk/gtk_app.hpp"

namespace tesk::testkit {

// Notes every content security policy violation of a page from its first
// script on; `set_test_document_start_script(violation_recorder)` before `run`.
inline constexpr const char* violation_recorder = R"JS(
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
  });
)JS";

class RealPages {
 public:
  using Json = framework::Json;
  explicit RealPages(framework::App& app) : app_(app) {}

  // Runs `body` (the body of an async function) in the page's own world.
  std::expected<Json, std::string> in_page(const std::string& label, const std::string& body) {
    return call(label, body, nullptr);
  }
  // Runs `body` in the test's world: the page's document, none of its globals.
  std::expected<Json, std::string> observe(const std::string& label, const std::string& body) {
    return call(label, body, framework::gtk::test_world);
  }
  // Polls `body` in the test's world until it answers true.
  bool until(const std::string& label, const std::string& body,
             std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto r = observe(label, body);
      if (r && *r == Json(true)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The value of `attribute` on the first element `selector` matches; null
  // when there is no such element or attribute.
  Json attribute(const std::string& label, const std::string& selector, const std::string& attribute) {
    const Json args = {selector, attribute};
    auto r = observe(label, "const [s, a] = " + args.dump() +
                                 "; const e = document.querySelector(s); return e ? e.getAttribute(a) : null;");
    return r ? *r : Json("(the page did not answer: " + r.error() + ")");
  }
  // The violations the recorder noted so far.
  Json violations(const std::string& label) {
    auto r = observe(label, "return window.__violations ?? 'no recorder';");
    return r ? *r : Json(r.error());
  }
  std::expected<void, std::string> snapshot(const std::string& label, const std::filesystem::path& file) {
    std::promise<std::expected<void, std::string>> p;
    auto f = p.get_future();
    app_.main_thread().post([&] {
      framework::gtk::snapshot_png(app_, label, file, [&](std::expected<void, std::string> r) { p.set_value(r); });
    });
    return f.get();
  }

 private:
  std::expected<Json, std::string> call(const std::string& label, const std::string& body, const char* world) {
    std::promise<std::expected<Json, std::string>> p;
    auto f = p.get_future();
    app_.main_thread().post([&] {
      framework::gtk::call_page_function(
          app_, label, body, [&](std::expected<Json, std::string> r) { p.set_value(std::move(r)); }, world);
    });
    return f.get();
  }

  framework::App& app_;
};

}  // namespace tesk::testkit
