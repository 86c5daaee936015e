// The documents controller over a real organization controller whose
// requests go through the real HTTP client to the loopback service kit; the
// organization "ready" with a chosen id, files in a temp folder of the test.
#pragma once

#include <condition_variable>

#include "../account/account_fixture.hpp"
#include "base/src/task.hpp"
#include "core/src/documents.hpp"
#include "core/src/organization.hpp"
#include "testkit/document_routes.hpp"
#include "testkit/temp_dir.hpp"

namespace documents_test {

using namespace std::chrono_literals;
using account_test::eventually;
using account_test::FakeSignIn;
using tesk::DocumentsController;
using tesk::OrganizationController;
using tesk::testkit::DocumentRoutes;
using tesk::testkit::Request;
using tesk::testkit::Response;
using tesk::testkit::ServiceKit;
using Json = nlohmann::ordered_json;

// Gives the documents tests their fixed ids, two small helpers for work across threads, and a
// fixture that wires the controllers to the loopback kit. A test calls choose() first, runs a
// command to its end on the runtime with block_on, and then looks at the answer or at the requests
// the kit recorded. Gate and Slot serve tests that hold a request inside a kit handler while the
// test thread changes the state.
inline const std::string org_a = "org-a";
inline const std::string org_b = "org-b";
// Canonical ids for the tests.
inline const std::string doc_1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
// In upper case, unlike doc_1, so a test can see that an id is passed on in the case it was given.
inline const std::string doc_2 = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
inline const std::string folder_1 = "a1b2c3d4-0000-4000-8000-00000000000f";

// Drops the published states; the fixture asks the controller for its state instead.
class NoSink final : public tesk::OrganizationSink {
 public:
  void publish(const tesk::OrganizationState&) override {}
};

// Holds a handler until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    // The flag is tested under the lock, so a gate opened before the wait lets the handler through
    // at once. It never closes again, so each held request needs a new Gate.
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A value one thread sets and another reads.
template <class T>
class Slot {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Empty until the first set(). The value is returned as a copy, so the reader keeps no reference
  // to what the mutex guards.
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

// Id and name go into the JSON unescaped, so they must not hold quotes or backslashes.
inline std::string organization(const std::string& id, const std::string& name) {
  return R"({"organization_id":")" + id + R"(","name":")" + name +
         R"(","role":"seller","admin":false,"unsourced_suggestions":false,"column_template":"sales"})";
}

class DocumentsFixture : public ::testing::Test {
 protected:
  DocumentsFixture()
      : sign_in(std::make_shared<FakeSignIn>(kit)),
        organizations(sign_in, std::make_shared<NoSink>(), {}, rt.executor()),
        documents(organizations),
        routes(kit, org_a) {
    kit.route("GET", "/organizations",
              Response{.body = R"({"organizations":[)" + organization(org_a, "A") + "," + organization(org_b, "B") +
                               "]}"});
    // Either organization can be chosen, so both get a membership answer that names their own id.
    for (const auto& id : {org_a, org_b}) {
      kit.route("GET", "/organizations/" + id + "/membership",
                Response{.body = R"({"organization_id":")" + id + R"(","role":"seller","admin":false})"});
    }
  }

  // Loads the list and chooses the organization at `index` (0: org_a, 1: org_b).
  void choose(std::uint64_t index) {
    // The list is loaded only when it is not there yet, so a later choose(1) just switches. load()
    // is not awaited; its end is seen by polling the state.
    if (organizations.state().tag != tesk::OrganizationState::Tag::Choosing &&
        organizations.state().tag != tesk::OrganizationState::Tag::Ready) {
      organizations.load();
      ASSERT_TRUE(eventually([&] {
        auto tag = organizations.state().tag;
        return tag == tesk::OrganizationState::Tag::Choosing || tag == tesk::OrganizationState::Tag::Ready;
      }));
    }
    rt.block_on(organizations.choose(index));
    ASSERT_EQ(organizations.organization_id(), index == 0 ? org_a : org_b);
  }

  tesk::documents::UploadReport upload(std::optional<std::string> folder = std::nullopt) {
    return rt.block_on(documents.upload_dropped(std::move(folder)));
  }
  std::string replace(const std::string& id) {
    return std::string(tesk::documents::to_text(rt.block_on(documents.replace(id))));
  }

  // Counts by the start of the path, so requests to longer paths below the prefix are included.
  std::size_t requests_to(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : kit.requests()) n += r.path.starts_with(prefix);
    return n;
  }

  // The members are built in this order and destroyed in reverse: the sign-in and the routes need
  // the kit, the organizations need the sign-in and the runtime's executor, and the documents need
  // the organizations. Moving a line can hand a constructor an object that does not exist yet.
  ServiceKit kit;
  tesk::Runtime rt{3};
  std::shared_ptr<FakeSignIn> sign_in;
  OrganizationController organizations;
  DocumentsController documents;
  DocumentRoutes routes;
  tesk::testkit::TempDir files{"documents"};
};

}  // namespace documents_test
