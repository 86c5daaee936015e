// The diagnostics tests' service: the loopback service kit with its test CA,
// a scripted sign-in over it, and the real organization controller through
// which reports and log batches are sent.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "../account/account_fixture.hpp"
#include "core/src/organization.hpp"
#include "testkit/temp_dir.hpp"

namespace tesk::diagnostics_test {

using namespace std::chrono_literals;

class NoSink final : public OrganizationSink {
 public:
  void publish(const OrganizationState&) override {}
};

// Polls `done` (generous limit; it only guards against a hang).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct World {
  testkit::ServiceKit kit;
  Runtime runtime{2};  // before the controller: it outlives the client its tasks await
  std::shared_ptr<account_test::FakeSignIn> sign_in = std::make_shared<account_test::FakeSignIn>(kit);
  OrganizationController organization{sign_in, std::make_shared<NoSink>(),
                                      [](const std::string&) -> std::expected<void, std::string> { return {}; },
                                      runtime.executor()};
  testkit::TempDir dir{"diagnostics"};

  ~World() { runtime.stop(); }

  // Lists one organization ("o1") and waits until it is chosen.
  bool choose_organization() {
    kit.route("GET", "/organizations",
              testkit::Response{.body = R"({"organizations":[{"organization_id":"o1","name":"Acme","role":"seller","admin":true,"unsourced_suggestions":false,"column_template":"sales"}]})"});
    organization.load();
    return eventually([&] { return organization.organization_id().has_value(); });
  }

  std::vector<testkit::Request> requests_to(std::string_view path) const {
    std::vector<testkit::Request> out;
    for (const auto& r : kit.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  template <class T>
  T run(Async<T> work) {
    return runtime.block_on(std::move(work));
  }
};

}  // namespace tesk::diagnostics_test
