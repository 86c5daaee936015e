// The sweep's world: a real temp buffer root with sealed session folders, the
// real organization controller over a scripted sign-in and the loopback
// service kit.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/src/runtime.hpp"
#include "core/src/buffer_sweep.hpp"
#include "core/src/organization.hpp"
#include "core/tests/account/account_fixture.hpp"
#include "core/tests/buffer/fixture.hpp"
#include "testkit/service_kit.hpp"

namespace offline_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tesk::testkit::Response;

// The controller is given a sink, but these tests judge by folders, requests and logs, so
// published states are dropped.
struct NoSink final : tesk::OrganizationSink {
  void publish(const tesk::OrganizationState&) override {}
};

// A session id of 22 valid bytes that ends in `n`'s digits.
inline std::string id_of(int n) {
  // For example, 12 gives twenty "S" and then "12". Different numbers give different ids, because
  // the padding is never a digit.
  std::string digits = std::to_string(n);
  return std::string(22 - digits.size(), 'S') + digits;
}

inline constexpr std::uint64_t far_ahead_ms() { return std::uint64_t{4102444800000}; }  // the year 2100
inline constexpr std::uint64_t long_ago_ms() { return 1000; }

// Members are built in declaration order, and the later ones use the earlier: the sign-in needs
// the kit, the controller needs the sign-in and the runtime's executor, and the sweep needs the
// controller.
class SweepTest : public tesk::buffer::test::BufferTest {
 protected:
  SweepTest()
      : sign_in(std::make_shared<account_test::FakeSignIn>(kit)),
        organizations(sign_in, std::make_shared<NoSink>(), nullptr, rt.executor()),
        sweep(fs::path(), organizations) {}

  void SetUp() override {
    BufferTest::SetUp();
    // Replaces the sweep built on an empty path, now that the base's SetUp has run.
    sweep = tesk::buffer::BufferSweep(root, organizations);
  }

  // A session folder with its record and one sealed turn.
  void make_folder(const std::string& id, std::uint64_t deadline_ms, const std::string& org = "org-7") {
    auto buffer = tesk::buffer::SessionBuffer::of(root, org, id, 2);
    ASSERT_TRUE(buffer);
    // A failed assertion here leaves only this helper, not the test that called it.
    ASSERT_TRUE(buffer->create(1, tesk::capture::Channel::Rep, tesk::buffer::test::packets(3), deadline_ms));
  }
  static std::string buffer_path(const std::string& id, const std::string& org = "org-7") {
    return "/organizations/" + org + "/sessions/" + id + "/buffer";
  }
  // Routes and counts use the default organization, so a folder made for another one is not
  // matched by them.
  void answer(const std::string& id, Response response) { kit.route("GET", buffer_path(id), std::move(response)); }
  bool exists(const std::string& id) const {
    std::error_code ec;
    // Looks at the entry itself, so a link whose target is gone still exists.
    return fs::symlink_status(root / id, ec).type() != fs::file_type::not_found;
  }
  std::size_t asked(const std::string& id) const {
    std::size_t n = 0;
    // Each comparison adds 0 or 1.
    for (const auto& r : kit.requests()) n += r.path == buffer_path(id);
    return n;
  }
  std::optional<std::uint64_t> sweep_once() {
    // Blocks until the pass is over and returns the earliest deadline it reported, if there is
    // one.
    auto pass = sweep.sweep();
    return rt.block_on(std::move(pass));
  }

  tesk::Runtime rt{2};
  tesk::testkit::ServiceKit kit;
  std::shared_ptr<account_test::FakeSignIn> sign_in;
  tesk::OrganizationController organizations;
  tesk::buffer::BufferSweep sweep;
};

inline Response json_answer(unsigned status, std::string body) {
  return Response{.status = status, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}

}  // namespace offline_test
