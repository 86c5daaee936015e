// The organization controller's state machine against the loopback service
// kit: the list, the choice and its membership check, refresh, retry, forget,
// the sign-in follower and the organization page.
#include <condition_variable>

#include "account_fixture.hpp"
#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "core/src/organization.hpp"

namespace account_test {
namespace {

using tesk::ChoiceFailure;
using tesk::OrganizationController;
using tesk::OrganizationState;
using tesk::OrganizationSummary;
using tesk::PageOpening;
using tesk::testkit::Request;
using tesk::testkit::Response;
using tesk::testkit::ServiceKit;
using Col = tesk::contract::ColumnTemplate;

// The controller publishes from runtime threads while the test thread reads, so each access to the
// list takes the mutex and readers get a copy.
class RecordingSink final : public tesk::OrganizationSink {
 public:
  void publish(const OrganizationState& state) override {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
  }
  std::vector<OrganizationState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // This holds no lock itself, because states() takes the mutex and a std::mutex must not be
  // locked twice by one thread.
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& s : states()) out.emplace_back(tesk::state_name(s.tag));
    return out;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return states_.size();
  }
  // Called once the earlier step has settled, so that what is counted afterwards belongs to the
  // next step alone.
  void clear() {
    std::lock_guard lock(mutex_);
    states_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<OrganizationState> states_;
};

// A gate that holds a handler until the test opens it.
class Gate {
 public:
  // The flag is tested under the lock, so a handler that arrives after open() passes at once and a
  // spurious wake-up does not let it through early.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  // There is no way to close the gate again: once open, it lets every later wait() pass.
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

// One entry of the organization list as JSON. The arguments are pasted in without escaping, so
// they must not contain quotes or backslashes. The `extra` field is unknown to the controller and
// shows that a list entry may carry more than is read, unlike the integrations body, where an
// unknown field is refused.
std::string org(const std::string& id, const std::string& name, bool admin = false, const std::string& role = "seller",
                const std::string& column_template = "sales") {
  return R"({"organization_id":")" + id + R"(","name":")" + name + R"(","role":")" + role + R"(","admin":)" +
         (admin ? "true" : "false") + R"(,"unsourced_suggestions":false,"column_template":")" + column_template +
         R"(","extra":[1]})";
}

std::string list(const std::vector<std::string>& orgs) {
  std::string out = R"({"organizations":[)";
  // The comma goes before each entry but the first, so two entries give `[a,b]` and an empty
  // vector gives `[]`.
  for (std::size_t i = 0; i < orgs.size(); ++i) out += (i ? "," : "") + orgs[i];
  return out + "]}";
}

// The role is fixed at viewer, although org() defaults to seller; the tests look only at the id
// and the admin flag.
std::string membership(const std::string& id, bool admin) {
  return R"({"organization_id":")" + id + R"(","role":"viewer","admin":)" + (admin ? "true" : "false") + "}";
}

// The defaults mirror those of org(), so summary("A") is what the controller should show for
// org("o1", "A"). Change one and the other has to follow.
OrganizationSummary summary(const std::string& name, bool admin = false) { return {name, admin, false, Col::Sales}; }

// The state sits behind shared pointers because port() hands the controller a function with its
// own copies of them. The test can then clear the addresses or switch on the failure after the
// controller has been built.
struct RecordingOpener {
  std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<bool> fail = std::make_shared<bool>(false);
  OrganizationController::OpenUrl port() const {
    return [opened = opened, fail = fail](const std::string& url) -> std::expected<void, std::string> {
      // The address is recorded before the failure is looked at, so an attempt that fails is still
      // seen.
      opened->push_back(url);
      if (*fail) return std::unexpected(std::string("no browser"));
      return {};
    };
  }
};

class OrganizationTest : public ::testing::Test {
 protected:
  OrganizationTest()
      : sign_in(std::make_shared<FakeSignIn>(kit)),
        sink(std::make_shared<RecordingSink>()),
        controller(sign_in, sink, opener.port(), rt.executor()) {}

  void set_list(const std::vector<std::string>& orgs) {
    kit.route("GET", "/organizations", Response{.status = 200, .body = list(orgs)});
  }
  // load() and wait until it settled.
  void load_and_settle() {
    // The count is taken before load() so that the helper also works on a sink that already holds
    // states. A load publishes twice, "loading" and then its result, so two more than before means
    // it has settled.
    const auto before = sink->count();
    controller.load();
    ASSERT_TRUE(eventually([&] { return sink->count() >= before + 2; }));
  }
  std::size_t membership_requests() const {
    std::size_t n = 0;
    // The comparison gives a bool, which adds 1 for a membership path and 0 for another.
    for (const auto& r : kit.requests()) n += r.path.ends_with("/membership");
    return n;
  }
  // Several organizations listed, then the one at `index` chosen.
  void ready_with(const std::vector<std::string>& orgs, std::size_t index, const std::string& id, bool admin) {
    set_list(orgs);
    load_and_settle();
    kit.route("GET", "/organizations/" + id + "/membership", Response{.status = 200, .body = membership(id, admin)});
    // block_on returns when the choice has run to its end, so the state can be checked without
    // polling.
    rt.block_on(controller.choose(index));
    ASSERT_EQ(controller.state().tag, OrganizationState::Tag::Ready);
  }

  ServiceKit kit;
  tesk::Runtime rt{2};
  std::shared_ptr<FakeSignIn> sign_in;
  std::shared_ptr<RecordingSink> sink;
  RecordingOpener opener;
  // Declared after everything its constructor is given, because members are initialized in the
  // order of declaration; moved up, it would be built from members that do not exist yet.
  OrganizationController controller;
};

TEST_F(OrganizationTest, AListOfOneSeveralOrNone) {
  set_list({org("o1", "Acme", true)});
  load_and_settle();
  EXPECT_EQ(sink->tags(), (std::vector<std::string>{"loading", "ready"}));
  EXPECT_EQ(controller.state(), OrganizationState::ready({summary("Acme", true)}, 0));
  EXPECT_EQ(controller.organization_id(), "o1");
  // With a single organization the admin flag is taken from the list, as no membership is asked
  // for.
  EXPECT_TRUE(controller.administers("o1"));
  EXPECT_EQ(membership_requests(), 0u);

  sink->clear();
  set_list({org("o1", "Acme"), org("o2", "Beta")});
  load_and_settle();
  EXPECT_EQ(sink->states().back(), OrganizationState::choosing({summary("Acme"), summary("Beta")}));
  EXPECT_EQ(controller.organization_id(), std::nullopt);
  // The ids are known while the person is still choosing, although no organization is chosen yet.
  EXPECT_EQ(controller.organization_ids(), (std::vector<std::string>{"o1", "o2"}));
  EXPECT_FALSE(controller.administers("o1"));

  sink->clear();
  set_list({});
  load_and_settle();
  EXPECT_EQ(sink->tags(), (std::vector<std::string>{"loading", "none"}));
  EXPECT_TRUE(controller.organization_ids().empty());
}

// Each answer ends in one of three states. No usable reply from the service, such as a 503 or a
// body cut short, gives "unreachable". A reply that came but cannot be taken gives "failed". A
// refusal because the sign-in was revoked gives "idle".
TEST_F(OrganizationTest, FailedListsSettleByTheirError) {
  struct Case {
    Response answer;
    std::string expected;
  };
  // The 200 answers that fail are a role outside the known set, an entry without its column
  // template and a repeated `organizations` key, so the list is read strictly even though extra
  // fields are let through.
  const std::vector<Case> cases = {
      {{.status = 503}, "unreachable"},
      {{.status = 200, .body = list({org("o1", "A")}), .cut_after = 10}, "unreachable"},
      {{.status = 404}, "failed"},
      // A readable list under any status but 200 is not taken.
      {{.status = 201, .body = list({org("o1", "A")})}, "failed"},
      {{.status = 203, .body = list({org("o1", "A")})}, "failed"},
      {{.status = 403, .body = R"({"reason":"access_removed"})"}, "failed"},
      {{.status = 403, .body = R"({"reason":"suspended"})"}, "failed"},
      {{.status = 403}, "failed"},
      {{.status = 200, .body = list({org("o1", "A", false, "owner")})}, "failed"},
      {{.status = 200, .body = R"({"organizations":[{"organization_id":"o1","name":"A","role":"seller","admin":true,"unsourced_suggestions":false}]})"}, "failed"},
      {{.status = 200, .body = R"({"organizations":[],"organizations":[]})"}, "failed"},
      {{.status = 403, .body = R"({"reason":"sign_in_revoked"})"}, "idle"},
  };
  for (const auto& c : cases) {
    // The cases share one controller, so each load starts from the state the case before it left
    // behind.
    sink->clear();
    kit.route("GET", "/organizations", c.answer);
    load_and_settle();
    EXPECT_EQ(sink->tags(), (std::vector<std::string>{"loading", c.expected})) << c.answer.body;
  }
}

TEST_F(OrganizationTest, RetryOnlyFromAFailedRead) {
  kit.route("GET", "/organizations", Response{.status = 503});
  load_and_settle();
  set_list({org("o1", "A")});
  sink->clear();
  // The 503 left the controller in "unreachable", from where a retry reads the list again and
  // publishes the same two states as a load.
  rt.block_on(controller.retry());
  EXPECT_EQ(sink->tags(), (std::vector<std::string>{"loading", "ready"}));

  const auto requests = kit.requests().size();
  sink->clear();
  rt.block_on(controller.retry());  // "ready": nothing
  EXPECT_EQ(sink->count(), 0u);
  EXPECT_EQ(kit.requests().size(), requests);
}

TEST_F(OrganizationTest, ChoosingChecksTheMembership) {
  // Both entries say admin false, so a true flag afterwards can only have come from the membership
  // answer.
  set_list({org("o1", "Acme", false), org("o2", "Beta", false)});
  load_and_settle();
  kit.route("GET", "/organizations/o2/membership", Response{.status = 200, .body = membership("o2", true)});
  sink->clear();
  rt.block_on(controller.choose(1));
  EXPECT_EQ(sink->tags(), (std::vector<std::string>{"loading", "ready"}));
  // The admin flag comes from the membership, whatever the list said.
  EXPECT_EQ(controller.state(), OrganizationState::ready({summary("Acme"), summary("Beta", true)}, 1));
  EXPECT_EQ(controller.organization_id(), "o2");
  EXPECT_TRUE(controller.administers("o2"));
  EXPECT_FALSE(controller.administers("o1"));
  // An id that is not in the list is answered with false and not with an error.
  EXPECT_FALSE(controller.administers("nobody"));
  // The membership request is the last one sent, so a successful choice does not read the list
  // again afterwards.
  EXPECT_EQ(kit.requests().back().target, "/organizations/o2/membership");
}

TEST_F(OrganizationTest, ChoicesThatDoNotApplySendNothing) {
  // "idle"
  rt.block_on(controller.choose(0));
  EXPECT_EQ(sink->count(), 0u);
  // "choosing": an index at or past the end.
  set_list({org("o1", "A"), org("o2", "B")});
  load_and_settle();
  sink->clear();
  // For two organizations, 2 is the first index past the end. ~0ull is 18446744073709551615, which
  // would turn into -1 if it were narrowed to a signed number and could slip past a simple upper
  // bound check.
  for (std::uint64_t index : {2ull, 3ull, ~0ull}) rt.block_on(controller.choose(index));
  EXPECT_EQ(sink->count(), 0u);
  EXPECT_EQ(membership_requests(), 0u);
  // "ready": the organization already chosen.
  kit.route("GET", "/organizations/o1/membership", Response{.status = 200, .body = membership("o1", false)});
  rt.block_on(controller.choose(0));
  // This is the one choice in the test that applies; the count must stay at 1 from here to the
  // end.
  EXPECT_EQ(membership_requests(), 1u);
  sink->clear();
  rt.block_on(controller.choose(0));
  // In "ready" an index past the end is ignored just as in "choosing", and the present choice
  // stays.
  rt.block_on(controller.choose(2));
  EXPECT_EQ(sink->count(), 0u);
  EXPECT_EQ(membership_requests(), 1u);
  // "ready" with a single organization.
  set_list({org("o1", "A")});
  // The new load replaces the two organizations and the choice among them, leaving "ready" with
  // index 0 chosen.
  load_and_settle();
  sink->clear();
  rt.block_on(controller.choose(0));
  rt.block_on(controller.choose(1));
  EXPECT_EQ(sink->count(), 0u);
  EXPECT_EQ(membership_requests(), 1u);
}

// A choice that fails goes back to the list with the reason attached, so the person can pick
// again; only a revoked sign-in drops the list and ends in "idle".
TEST_F(OrganizationTest, FailedChoicesLandInChoosing) {
  struct Case {
    Response answer;
    std::optional<OrganizationState> expected;  // nothing: idle
  };
  const std::vector<std::string> orgs = {org("o1", "A"), org("o2", "B")};
  const std::vector<OrganizationSummary> summaries = {summary("A"), summary("B")};
  // The first answer is well formed but names o1 while o2 was asked for, so the id in the reply
  // must match. A 502 and a body cut after 3 bytes count as unreachable, the other refusals and
  // unreadable bodies as failed.
  const std::vector<Case> cases = {
      {{.status = 200, .body = membership("o1", true)}, OrganizationState::choosing(summaries, ChoiceFailure::Failed)},
      {{.status = 404}, OrganizationState::choosing(summaries, ChoiceFailure::Failed)},
      {{.status = 200, .body = "{}"}, OrganizationState::choosing(summaries, ChoiceFailure::Failed)},
      {{.status = 403, .body = R"({"reason":"suspended"})"}, OrganizationState::choosing(summaries, ChoiceFailure::Failed)},
      {{.status = 403}, OrganizationState::choosing(summaries, ChoiceFailure::Failed)},
      {{.status = 502}, OrganizationState::choosing(summaries, ChoiceFailure::Unreachable)},
      {{.status = 200, .body = membership("o2", true), .cut_after = 3}, OrganizationState::choosing(summaries, ChoiceFailure::Unreachable)},
      {{.status = 403, .body = R"({"reason":"sign_in_revoked"})"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The list is loaded afresh for each case, because the case before may have left a failure or
    // no organizations at all.
    set_list(orgs);
    load_and_settle();
    kit.route("GET", "/organizations/o2/membership", c.answer);
    sink->clear();
    rt.block_on(controller.choose(1));
    const auto states = sink->states();
    // This is fatal because the next lines index both states.
    ASSERT_EQ(states.size(), 2u) << c.answer.body;
    EXPECT_EQ(states[0], OrganizationState::loading());
    EXPECT_EQ(states[1], c.expected.value_or(OrganizationState::idle())) << c.answer.status << " " << c.answer.body;
    // The ids stay with "choosing", so 2 are expected there, and are cleared with "idle", so 0 are
    // expected when the case names no state.
    EXPECT_TRUE(controller.organization_ids().size() == (c.expected ? 2u : 0u));
  }
}

TEST_F(OrganizationTest, ASwitchAwayFromReadyThatFailsForgetsTheEarlierChoice) {
  ready_with({org("o1", "A"), org("o2", "B")}, 0, "o1", false);
  kit.route("GET", "/organizations/o2/membership", Response{.status = 404});
  // "ready" is left before the membership of o2 is known, and a failure does not bring o1 back.
  rt.block_on(controller.choose(1));
  EXPECT_EQ(controller.state(), OrganizationState::choosing({summary("A"), summary("B")}, ChoiceFailure::Failed));
  EXPECT_EQ(controller.organization_id(), std::nullopt);
}

TEST_F(OrganizationTest, AccessRemovedOnAMembershipReadsTheListAgain) {
  set_list({org("o1", "A"), org("o2", "B")});
  load_and_settle();
  // The handler swaps the list route before it refuses, so the list read that follows the refusal
  // already sees the smaller list.
  kit.route("GET", "/organizations/o2/membership", [&](const Request&) {
    // By now the person is left with one organization.
    kit.route("GET", "/organizations", Response{.status = 200, .body = list({org("o1", "A")})});
    return Response{.status = 403, .body = R"({"reason":"access_removed"})"};
  });
  sink->clear();
  rt.block_on(controller.choose(1));
  // There is a single "loading": the one published by the choice also covers the second read of
  // the list. The list of one then makes o1 "ready", although o2 was asked for.
  EXPECT_EQ(sink->tags(), (std::vector<std::string>{"loading", "ready"}));
  EXPECT_EQ(controller.organization_id(), "o1");
}

TEST_F(OrganizationTest, RefreshInReady) {
  // The admin flag of o2 is true by its membership only, as org() puts false in the list.
  ready_with({org("o1", "A"), org("o2", "B")}, 1, "o2", true);

  // The same list: nothing published, though the list says admin false.
  sink->clear();
  set_list({org("o1", "A"), org("o2", "B", false)});
  rt.block_on(controller.refresh());
  // A refresh compares what it would show with what is shown. The flag from the membership is kept
  // for the chosen organization, so the false in the list is no change.
  EXPECT_EQ(sink->count(), 0u);

  // Another organization renamed: published, same choice.
  set_list({org("o1", "A2"), org("o2", "B")});
  rt.block_on(controller.refresh());
  ASSERT_EQ(sink->count(), 1u);
  // B keeps its admin flag from the membership even when the rest of the list is taken over.
  EXPECT_EQ(sink->states()[0], OrganizationState::ready({summary("A2"), summary("B", true)}, 1));

  // A new order: the chosen organization's new index.
  sink->clear();
  set_list({org("o2", "B"), org("o3", "C"), org("o1", "A2")});
  rt.block_on(controller.refresh());
  ASSERT_EQ(sink->count(), 1u);
  // The choice is followed by id and not by position: o2 moves from index 1 to index 0 and remains
  // chosen.
  EXPECT_EQ(sink->states()[0], OrganizationState::ready({summary("B", true), summary("C"), summary("A2")}, 0));
  EXPECT_EQ(controller.organization_id(), "o2");
  // The ids take the new order together with the summaries, so an index means the same
  // organization in both.
  EXPECT_EQ(controller.organization_ids(), (std::vector<std::string>{"o2", "o3", "o1"}));

  // A failed read leaves the state and says so.
  sink->clear();
  // The capture collects log lines from here on, since a refresh that fails in "ready" can be
  // noticed only in the log.
  tesk::log::ScopedCapture capture;
  kit.route("GET", "/organizations", Response{.status = 503});
  rt.block_on(controller.refresh());
  kit.route("GET", "/organizations", Response{.status = 403, .body = R"({"reason":"suspended"})"});
  rt.block_on(controller.refresh());
  EXPECT_EQ(sink->count(), 0u);
  EXPECT_EQ(controller.organization_id(), "o2");
  // The two failed refreshes leave four lines under this target; the two checked next give the
  // reason for each.
  EXPECT_EQ(capture->messages("tesk_lib::organization").size(), 4u);
  EXPECT_TRUE(capture->contains("organization: not read again: Unreachable"));
  EXPECT_TRUE(capture->contains("organization: not read again: Refused(Suspended)"));

  // The chosen organization is gone: loading, then the new list's state.
  set_list({org("o3", "C")});
  rt.block_on(controller.refresh());
  // The choice cannot be kept without its organization, so the refresh goes on like a load. The
  // new list has one entry and is "ready" without a membership request.
  EXPECT_EQ(sink->tags(), (std::vector<std::string>{"loading", "ready"}));
  EXPECT_EQ(controller.state(), OrganizationState::ready({summary("C")}, 0));

  // Revoked: idle.
  sink->clear();
  kit.route("GET", "/organizations", Response{.status = 403, .body = R"({"reason":"sign_in_revoked"})"});
  rt.block_on(controller.refresh());
  // A revoked sign-in goes straight to "idle", with no "loading" before it.
  EXPECT_EQ(sink->tags(), (std::vector<std::string>{"idle"}));
}

// A refresh whose chosen organization vanished from the list reads as after
// a load, unless another choice settled while the list was on its way.
TEST_F(OrganizationTest, ARefreshOvertakenByAChoiceLeavesThatChoice) {
  // The refresh starts with o2 chosen and its answer is held back until o1 has been chosen.
  ready_with({org("o1", "A"), org("o2", "B")}, 1, "o2", false);
  Gate list_gate;
  // Atomic because the handler counts on one thread while the test polls on another.
  std::atomic<int> lists{0};
  kit.route("GET", "/organizations", [&](const Request&) {
    ++lists;
    list_gate.wait();
    // The held list contains neither o1 nor o2, so taking it over would publish "loading" and lose
    // the choice, which the checks at the end would show.
    return Response{.status = 200, .body = list({org("o3", "C"), org("o4", "D")})};
  });
  kit.route("GET", "/organizations/o1/membership", Response{.status = 200, .body = membership("o1", true)});
  auto refresh = tesk::spawn(rt.executor(), controller.refresh());
  // The choice must come after the refresh has sent its request; without this wait it could settle
  // first and there would be nothing to overtake.
  ASSERT_TRUE(eventually([&] { return lists.load() == 1; }));
  rt.block_on(controller.choose(0));
  ASSERT_EQ(controller.state(), OrganizationState::ready({summary("A", true), summary("B")}, 0));
  sink->clear();
  list_gate.open();
  // After the join the refresh can publish nothing more, so the count of 0 is final and no extra
  // waiting is needed.
  rt.block_on(refresh.join());
  EXPECT_EQ(sink->count(), 0u);
  EXPECT_EQ(controller.state(), OrganizationState::ready({summary("A", true), summary("B")}, 0));
  EXPECT_EQ(controller.organization_id(), "o1");
}

TEST_F(OrganizationTest, RefreshInNoneAndWhereItDoesNotApply) {
  set_list({});
  load_and_settle();
  sink->clear();
  rt.block_on(controller.refresh());  // again empty
  kit.route("GET", "/organizations", Response{.status = 503});
  rt.block_on(controller.refresh());  // a failure: nothing either
  EXPECT_EQ(sink->count(), 0u);
  set_list({org("o1", "A"), org("o2", "B")});
  rt.block_on(controller.refresh());
  // From "none" a refresh that finds organizations publishes the result alone, without "loading"
  // first.
  EXPECT_EQ(sink->tags(), (std::vector<std::string>{"choosing"}));

  // "choosing", "failed", "idle": nothing read.
  const auto requests = kit.requests().size();
  rt.block_on(controller.refresh());
  kit.route("GET", "/organizations", Response{.status = 404});
  // This load is the one request allowed between the two counts, and it leaves the controller in
  // "failed".
  load_and_settle();
  const auto after_load = kit.requests().size();
  rt.block_on(controller.refresh());
  controller.forget();
  rt.block_on(controller.refresh());
  // Exactly one more request means that the refresh in "choosing" sent nothing. The next check
  // covers the refreshes in "failed" and in "idle".
  EXPECT_EQ(requests + 1, after_load);
  EXPECT_EQ(kit.requests().size(), after_load);
}

TEST_F(OrganizationTest, ALateAnswerAfterForgetIsDropped) {
  // Each gate holds back an answer until forget() has run, which fixes an order that would
  // otherwise be left to chance.
  Gate list_gate, membership_gate;
  kit.route("GET", "/organizations", [&](const Request&) {
    list_gate.wait();
    return Response{.status = 200, .body = list({org("o1", "A")})};
  });
  controller.load();
  // The request has to be at the service before forget() runs, or the test would not cover an
  // answer that is still on its way.
  ASSERT_TRUE(kit.wait_for_requests(1));
  controller.forget();
  list_gate.open();
  // The answer arrives and is dropped: still "loading" then "idle" only.
  ASSERT_TRUE(eventually([&] { return sink->count() >= 2; }));
  // A dropped answer leaves no trace to wait for, so the test gives a wrong publication 100 ms to
  // appear.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink->tags(), (std::vector<std::string>{"loading", "idle"}));
  EXPECT_EQ(controller.state(), OrganizationState::idle());

  // The same for a membership in flight.
  set_list({org("o1", "A"), org("o2", "B")});
  load_and_settle();
  kit.route("GET", "/organizations/o2/membership", [&](const Request&) {
    membership_gate.wait();
    return Response{.status = 200, .body = membership("o2", true)};
  });
  sink->clear();
  // The choice is spawned and not awaited, because it cannot end before the gate opens and the
  // test has to call forget() in the meantime.
  auto choice = tesk::spawn(rt.executor(), controller.choose(1));
  ASSERT_TRUE(eventually([&] { return membership_requests() == 1; }));
  controller.forget();
  membership_gate.open();
  // Here the join marks the end of the choice, so no fixed pause is needed as it was for the list.
  rt.block_on(choice.join());
  // "loading" comes from the choice and "idle" from forget(); the membership that arrived later
  // added no "ready".
  EXPECT_EQ(sink->tags(), (std::vector<std::string>{"loading", "idle"}));
  EXPECT_EQ(controller.organization_id(), std::nullopt);

  // forget in "idle" publishes nothing.
  sink->clear();
  // The controller is already "idle" from the forget() above, so a second one changes nothing and
  // the sink stays empty.
  controller.forget();
  EXPECT_EQ(sink->count(), 0u);
}

TEST_F(OrganizationTest, FollowsTheSignInState) {
  set_list({org("o1", "A"), org("o2", "B")});
  // The follower runs until it is stopped, so it is spawned beside the test and its effects are
  // awaited through the sink.
  auto follow = tesk::spawn(rt.executor(), controller.follow_sign_in());
  // Not signed in at first: "idle" stays unpublished.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink->count(), 0u);
  sign_in->set_signed_in(true);
  // Signing in starts a load by itself: "loading" and then "choosing" for the two organizations
  // make the count 2.
  ASSERT_TRUE(eventually([&] { return sink->count() == 2; }));
  kit.route("GET", "/organizations/o1/membership", Response{.status = 200, .body = membership("o1", false)});
  rt.block_on(controller.choose(0));
  ASSERT_EQ(controller.organization_id(), "o1");
  sink->clear();
  // signed_in -> unreachable -> signed_in: idle, loading, the list's result,
  // and the earlier choice is gone.
  sign_in->set_signed_in(false);
  // Waiting for "idle" makes sure that the follower has acted on the sign-out before the sign-in
  // changes again.
  ASSERT_TRUE(eventually([&] { return sink->count() == 1; }));
  sign_in->set_signed_in(true);
  ASSERT_TRUE(eventually([&] { return sink->count() == 3; }));
  EXPECT_EQ(sink->tags(), (std::vector<std::string>{"idle", "loading", "choosing"}));
  EXPECT_EQ(controller.organization_id(), std::nullopt);
  follow.stop();
  // A stopped follower ends and lets go of the sign-in channel it waited on.
  EXPECT_FALSE(rt.block_on(follow.join()).has_value());
}

// The controller hands the refusal to the sign-in and publishes nothing of its own here. Its state
// is expected to change through the sign-in that it follows, which this test does not start.
TEST_F(OrganizationTest, SignInRefusedEndsTheSignIn) {
  rt.block_on(controller.sign_in_refused());
  EXPECT_EQ(sign_in->refused(), std::vector<tesk::contract::RefusalReason>{tesk::contract::RefusalReason::SignInRevoked});
  EXPECT_EQ(sink->count(), 0u);
}

TEST_F(OrganizationTest, WireFormsOfTheStates) {
  // States without data are written as the tag alone, with no empty list or null fields.
  EXPECT_EQ(OrganizationState::idle().to_json().dump(), R"({"state":"idle"})");
  EXPECT_EQ(OrganizationState::unreachable().to_json().dump(), R"({"state":"unreachable"})");
  // The fields are, in order, the name, the admin flag, the unsourced suggestions flag and the
  // column template. Both flags are true here so that neither can pass as a default.
  OrganizationSummary s{"Acme", true, true, Col::Generic};
  EXPECT_EQ(OrganizationState::ready({s}, 0).to_json().dump(),
            R"({"state":"ready","organizations":[{"name":"Acme","admin":true,"unsourced_suggestions":true,"column_template":"generic"}],"chosen":0})");
  EXPECT_EQ(OrganizationState::choosing({s}).to_json().dump(),
            R"({"state":"choosing","organizations":[{"name":"Acme","admin":true,"unsourced_suggestions":true,"column_template":"generic"}],"failure":null})");
  // A failure is written as text, while its absence is an explicit null and not a missing key.
  EXPECT_EQ(OrganizationState::choosing({}, ChoiceFailure::Unreachable).to_json()["failure"], "unreachable");
  // Equality looks at what each state carries.
  EXPECT_NE(OrganizationState::ready({s}, 0), OrganizationState::ready({s, s}, 0));
  EXPECT_NE(OrganizationState::choosing({s}), OrganizationState::choosing({s}, ChoiceFailure::Failed));
  // Neither of these carries data, so the tag alone has to tell them apart.
  EXPECT_NE(OrganizationState::none(), OrganizationState::idle());
}

// ---- the organization page ----

TEST_F(OrganizationTest, PageAddressByStateAndArea) {
  using tesk::OrganizationArea;
  // `reach` brings the controller into the state under test, and an empty `opened` means that the
  // opener must not be called at all.
  struct Case {
    std::function<void()> reach;
    std::optional<OrganizationArea> area;
    std::optional<std::string> opened;
  };
  auto reach_ready = [&] {
    set_list({org("o1", "A")});
    load_and_settle();
  };
  auto reach_none = [&] {
    set_list({});
    load_and_settle();
  };
  auto reach_choosing = [&] {
    set_list({org("o1", "A"), org("o2", "B")});
    load_and_settle();
  };
  auto reach_failed = [&] {
    kit.route("GET", "/organizations", Response{.status = 404});
    load_and_settle();
  };
  auto reach_unreachable = [&] {
    kit.route("GET", "/organizations", Response{.status = 500});
    load_and_settle();
  };
  // forget() leads to "idle" from any state, so this case does not depend on the one before it.
  auto reach_idle = [&] { controller.forget(); };
  // "ready" opens the base address or the one for the area. "none" opens the page only without an
  // area, with a query that asks for the creation of an organization. The remaining states open
  // nothing, with or without an area.
  const std::vector<Case> cases = {
      {reach_ready, std::nullopt, "https://org.example/"},
      {reach_ready, OrganizationArea::Integrations, "https://org.example/integrations"},
      {reach_none, std::nullopt, "https://org.example/?request=app_creation"},
      {reach_none, OrganizationArea::Integrations, std::nullopt},
      {reach_choosing, std::nullopt, std::nullopt},
      {reach_choosing, OrganizationArea::Integrations, std::nullopt},
      {reach_failed, std::nullopt, std::nullopt},
      {reach_unreachable, OrganizationArea::Integrations, std::nullopt},
      {reach_idle, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].reach();
    // Clearing here keeps the addresses of earlier cases out of the comparison below.
    opener.opened->clear();
    auto answer = rt.block_on(controller.open_page(cases[i].area));
    EXPECT_EQ(answer, cases[i].opened ? PageOpening::Opened : PageOpening::NotOpened) << i;
    if (cases[i].opened) {
      // The whole vector is compared, so a second opening of the same page would fail as well.
      EXPECT_EQ(*opener.opened, std::vector<std::string>{*cases[i].opened}) << i;
    } else {
      EXPECT_TRUE(opener.opened->empty()) << i;
    }
  }
  // Unread settings or a failing opener: not opened.
  reach_ready();
  // The state is "ready", where the page did open in the first case, so a refusal now can only be
  // due to the settings.
  sign_in->settings_failure = SettingsFailure::Unreachable;
  EXPECT_EQ(rt.block_on(controller.open_page(std::nullopt)), PageOpening::NotOpened);
  // The settings are readable again before the opener is made to fail, so that each of the two
  // causes is tested alone.
  sign_in->settings_failure.reset();
  *opener.fail = true;
  EXPECT_EQ(rt.block_on(controller.open_page(std::nullopt)), PageOpening::NotOpened);
  EXPECT_EQ(tesk::to_text(PageOpening::Opened), "opened");
  EXPECT_EQ(tesk::to_text(PageOpening::NotOpened), "not_opened");
}

// ---- the integrations ----

TEST_F(OrganizationTest, IntegrationsBodies) {
  set_list({org("o1", "A")});
  load_and_settle();
  // `warn` is the one warning expected in the log; left empty, it means that no warning may be
  // logged.
  struct Case {
    Response answer;
    std::string expected;
    std::optional<std::string> warn;
  };
  const std::string failed = "account integrations: not read: Failed";
  // The count 18446744073709551615 is the largest unsigned 64-bit value and must come back digit
  // for digit, which a signed integer or a double could not do. The body is read strictly: a
  // missing, repeated or unknown key, a negative or fractional count and text after the closing
  // brace all fail. An unexpected status such as 204 is logged by its number, but 503 as
  // unreachable.
  const std::vector<Case> cases = {
      {{.body = R"({"crm_system":null,"ai_connections":0})"}, R"({"state":"read","crm_system":null,"ai_connections":0})", {}},
      {{.body = R"({"crm_system":"pipedrive","ai_connections":2})"}, R"({"state":"read","crm_system":"pipedrive","ai_connections":2})", {}},
      {{.body = R"( {"ai_connections":18446744073709551615,"crm_system":"hubspot"} )"}, R"({"state":"read","crm_system":"hubspot","ai_connections":18446744073709551615})", {}},
      {{.body = R"({"crm_system":"salesforce","ai_connections":2})"}, R"({"state":"unavailable"})", failed},
      {{.body = R"({"ai_connections":2})"}, R"({"state":"unavailable"})", failed},
      {{.body = R"({"crm_system":null})"}, R"({"state":"unavailable"})", failed},
      {{.body = R"({"crm_system":null,"ai_connections":1,"ai_connections":1})"}, R"({"state":"unavailable"})", failed},
      {{.body = R"({"crm_system":null,"ai_connections":1,"other":true})"}, R"({"state":"unavailable"})", failed},
      {{.body = R"({"crm_system":null,"ai_connections":-1})"}, R"({"state":"unavailable"})", failed},
      {{.body = R"({"crm_system":null,"ai_connections":1.5})"}, R"({"state":"unavailable"})", failed},
      {{.body = R"({"crm_system":null,"ai_connections":1}, 2)"}, R"({"state":"unavailable"})", failed},
      {{.body = R"({"crm_system":null,"ai_connections":1})", .cut_after = 4}, R"({"state":"unavailable"})", "account integrations: not read: Unreachable"},
      {{.status = 204}, R"({"state":"unavailable"})", "account integrations: not read: status 204"},
      {{.status = 404}, R"({"state":"unavailable"})", "account integrations: not read: status 404"},
      {{.status = 503}, R"({"state":"unavailable"})", "account integrations: not read: Unreachable"},
      {{.status = 403, .body = R"({"reason":"suspended"})"}, R"({"state":"unavailable"})", "account integrations: not read: Refused(Suspended)"},
  };
  for (const auto& c : cases) {
    kit.route("GET", "/organizations/o1/integrations", c.answer);
    // A new capture for each case keeps the warnings of earlier cases out of the comparison.
    tesk::log::ScopedCapture capture;
    auto answer = rt.block_on(controller.integrations());
    EXPECT_EQ(answer.to_json().dump(), c.expected) << c.answer.body;
    std::vector<std::string> warns;
    for (const auto& line : capture->lines()) {
      // Lines of other levels are skipped, so the code may log more detail without breaking the
      // table.
      if (line.level == tesk::log::Level::Warn) warns.push_back(line.message);
    }
    EXPECT_EQ(warns, c.warn ? std::vector<std::string>{*c.warn} : std::vector<std::string>{}) << c.answer.body;
  }
  // An unknown CRM system is refused with the contract's message.
  auto unknown = tesk::organization::read_integrations_body(R"({"crm_system":"salesforce","ai_connections":2})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unknown CrmSystem value, got \"salesforce\"");
}

TEST_F(OrganizationTest, IntegrationsWithoutAChosenOrganizationOrAfterAnotherChoice) {
  // Nothing chosen: no request.
  EXPECT_EQ(rt.block_on(controller.integrations()).to_json().dump(), R"({"state":"unavailable"})");
  set_list({org("o1", "A"), org("o2", "B")});
  load_and_settle();
  // In "choosing" organizations are listed but none is chosen, so the answer is the same as in
  // "idle".
  EXPECT_EQ(rt.block_on(controller.integrations()).to_json().dump(), R"({"state":"unavailable"})");
  // Looking through the requests proves that the two answers above were given without asking the
  // service.
  for (const auto& r : kit.requests()) EXPECT_FALSE(r.path.ends_with("/integrations"));

  kit.route("GET", "/organizations/o1/membership", Response{.status = 200, .body = membership("o1", false)});
  kit.route("GET", "/organizations/o2/membership", Response{.status = 200, .body = membership("o2", false)});
  rt.block_on(controller.choose(0));
  // Another organization is chosen while the request runs.
  kit.route("GET", "/organizations/o1/integrations", [&](const Request&) {
    // The switch to o2 runs to its end inside the handler for o1, so the answer for o1 is sent
    // when it is no longer the chosen organization. The kit has to serve the membership request
    // while this handler is still running.
    rt.block_on(controller.choose(1));
    return Response{.status = 200, .body = R"({"crm_system":"hubspot","ai_connections":1})"};
  });
  tesk::log::ScopedCapture capture;
  auto answer = rt.block_on(controller.integrations());
  // The body was readable, but it belongs to o1, so it is not passed off as the integrations of
  // o2.
  EXPECT_EQ(answer.to_json().dump(), R"({"state":"unavailable"})");
  EXPECT_EQ(controller.organization_id(), "o2");
  // An answer overtaken by another choice is not a failed read, so it must not be logged as a
  // warning.
  for (const auto& line : capture->lines()) EXPECT_NE(line.level, tesk::log::Level::Warn) << line.message;
}

}  // namespace
}  // namespace account_test
