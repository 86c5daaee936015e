/*
 * Tracks which organizations the signed-in person belongs to and which one is chosen, in one
 * mutex-guarded machine of state, ids and a generation number. Loads, retries, choices and
 * refreshes note the generation, ask the service without holding a lock, and settle their answer
 * only if the generation is still the same. Each move to loading, and each move through to_idle,
 * raises the number, so late answers are dropped. Changes go through Step, which hands them to the
 * sink in order. The public methods at the end mostly pass the shared record to free functions or
 * copy values out under the machine lock.
 */
#include "core/src/organization.hpp"

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "framework/framework.hpp"

#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>

namespace tesk {

// ---------------------------------------------------------------------------
// Values

nlohmann::ordered_json OrganizationSummary::to_json() const {
  // The id is left out, so a reader of this JSON can point to an organization only by its position
  // in the list, which is the index that choose takes.
  nlohmann::ordered_json j;
  j["name"] = name;
  j["admin"] = admin;
  j["unsourced_suggestions"] = unsourced_suggestions;
  j["column_template"] = std::string(contract::to_text(column_template));
  return j;
}

std::string_view state_name(OrganizationState::Tag tag) {
  using T = OrganizationState::Tag;
  switch (tag) {
    case T::Idle: return "idle";
    case T::Loading: return "loading";
    case T::None: return "none";
    case T::Ready: return "ready";
    case T::Choosing: return "choosing";
    case T::Unreachable: return "unreachable";
    case T::Failed: return "failed";
  }
  // Reached only by a tag value that no case above names.
  return "idle";
}

// Compares just the fields that matter for the tag: a chosen index left over outside "ready", for
// instance, makes no difference. settle_changed relies on this to decide whether a refresh has
// anything to publish.
bool operator==(const OrganizationState& a, const OrganizationState& b) {
  if (a.tag != b.tag) return false;
  if (a.tag == OrganizationState::Tag::Ready) return a.organizations == b.organizations && a.chosen == b.chosen;
  if (a.tag == OrganizationState::Tag::Choosing) return a.organizations == b.organizations && a.failure == b.failure;
  return true;
}

// "ready" carries the chosen index and "choosing" carries "failure", which is null until a choice
// has failed. The other states consist of "state" alone.
nlohmann::ordered_json OrganizationState::to_json() const {
  nlohmann::ordered_json j;
  j["state"] = std::string(state_name(tag));
  if (tag == Tag::Ready || tag == Tag::Choosing) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& o : organizations) list.push_back(o.to_json());
    j["organizations"] = std::move(list);
    if (tag == Tag::Ready) {
      j["chosen"] = static_cast<std::uint64_t>(chosen);
    } else if (!failure) {
      j["failure"] = nullptr;
    } else {
      j["failure"] = *failure == ChoiceFailure::Unreachable ? "unreachable" : "failed";
    }
  }
  return j;
}

std::string_view to_text(PageOpening opening) { return opening == PageOpening::Opened ? "opened" : "not_opened"; }

// The match is exact, so "Integrations" with a capital is refused and quoted in the error.
std::expected<OrganizationArea, std::string> read_organization_area(std::string_view text) {
  if (text == "integrations") return OrganizationArea::Integrations;
  return std::unexpected("unknown variant `" + std::string(text) + "`, expected `integrations`");
}

// ---------------------------------------------------------------------------
// Service bodies

namespace organization {

namespace {

using Json = nlohmann::json;

using contract::read_enum;
using tesk::json::member;
using tesk::json::read_bool;
using tesk::json::read_text;

// One field that cannot be read refuses the whole entry, so a half-filled body never gets out.
std::optional<OrganizationBody> read_organization(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  OrganizationBody body;
  if (!read_text(j, "organization_id", body.organization_id) || !read_text(j, "name", body.name) ||
      !read_enum(j, "role", body.role) || !read_bool(j, "admin", body.admin) ||
      !read_bool(j, "unsourced_suggestions", body.unsourced_suggestions) ||
      !read_enum(j, "column_template", body.column_template)) {
    return std::nullopt;
  }
  return body;
}

}  // namespace

// An empty array and a refused text are different answers: {"organizations": []} gives an empty
// vector, which later becomes the "none" state, while a missing or non-array member gives nullopt.
std::optional<std::vector<OrganizationBody>> read_list_body(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* list = member(*parsed, "organizations");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<OrganizationBody> out;
  out.reserve(list->size());
  for (const Json& item : *list) {
    auto body = read_organization(item);
    // Skipping a bad entry instead would change the outcome: of two organizations one would be
    // left, and listed would choose it without asking the person.
    if (!body) return std::nullopt;
    out.push_back(std::move(*body));
  }
  return out;
}

std::optional<MembershipBody> read_membership_body(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  MembershipBody body;
  if (!read_text(*parsed, "organization_id", body.organization_id) || !read_enum(*parsed, "role", body.role) ||
      !read_bool(*parsed, "admin", body.admin)) {
    return std::nullopt;
  }
  return body;
}

}  // namespace organization

// ---------------------------------------------------------------------------
// The controller's shared record and its steps

struct OrganizationController::Shared {
  std::shared_ptr<rest::SignInPort> sign_in;
  std::shared_ptr<OrganizationSink> sink;
  OpenUrl opener;
  // Guards `machine`. The coroutines here release it before each co_await, because a std::mutex
  // must be unlocked by the thread that locked it and a coroutine may resume on another.
  std::mutex machine_lock;
  // The ids run parallel to the state's organizations: ids[i] belongs to organizations[i]. Both
  // must therefore be replaced under the same hold of the lock.
  Machine machine;
  // Held while a state change is made and published, so the sink sees the
  // changes in the order they were made. Taken before machine_lock.
  std::mutex publish_lock;
  Executor tasks;
  rest::Client client;

  // Members are initialized in the order of their declaration, so sign_in copies the pointer
  // before client, declared last, takes it over.
  Shared(std::shared_ptr<rest::SignInPort> s, std::shared_ptr<OrganizationSink> k, OpenUrl o, Executor t)
      : sign_in(s), sink(std::move(k)), opener(std::move(o)), tasks(std::move(t)), client(std::move(s)) {}
};

namespace {

using Shared = OrganizationController::Shared;
using SharedPtr = std::shared_ptr<Shared>;
using Machine = OrganizationController::Machine;
using Tag = OrganizationState::Tag;
using Bodies = std::vector<organization::OrganizationBody>;

constexpr std::string_view log_target = "tesk_lib::organization";

// Holds the publish lock, then the machine lock; publishes after the machine
// lock is released and before the publish lock is.
class Step {
 public:
  explicit Step(Shared& s) : shared_(s), publish_(s.publish_lock), machine_(s.machine_lock) {}
  // The body runs before the members are destroyed, so publish_ still holds its lock during the
  // sink's call. The sink may read the controller's state there, but starting another change on
  // the same thread would deadlock, since the mutex is not recursive.
  ~Step() {
    if (machine_.owns_lock()) machine_.unlock();
    if (published_) shared_.sink->publish(*published_);
  }
  Machine& m() { return shared_.machine; }
  // Copies the state as it is now, while the sink gets it when the Step ends. Call it after the
  // last change to the state.
  void publish() { published_ = shared_.machine.state; }

 private:
  Shared& shared_;
  std::lock_guard<std::mutex> publish_;
  std::unique_lock<std::mutex> machine_;
  std::optional<OrganizationState> published_;
};

// begin: applies when `applies(machine)`; bumps the generation, sets the new
// state with no ids, publishes. The new generation when it applied.
template <class Applies>
std::optional<std::uint64_t> begin(Shared& s, OrganizationState next, Applies applies) {
  Step step(s);
  if (!applies(step.m())) return std::nullopt;
  step.m().generation += 1;
  step.m().state = std::move(next);
  step.m().ids.clear();
  step.publish();
  return step.m().generation;
}

// Example: a load began with generation 4 and the person signs out, which makes it 5. The load's
// answer still carries 4, so nothing is changed or published. Settling does not raise the number,
// so two answers with the same generation can both pass that check; `applies` is there to tell
// them apart.
template <class Applies>
void settle_if(Shared& s, std::uint64_t g, OrganizationState next, std::vector<std::string> ids, Applies applies) {
  Step step(s);
  if (step.m().generation != g || !applies(step.m())) return;
  step.m().state = std::move(next);
  step.m().ids = std::move(ids);
  step.publish();
}

void settle(Shared& s, std::uint64_t g, OrganizationState next, std::vector<std::string> ids) {
  settle_if(s, g, std::move(next), std::move(ids), [](const Machine&) { return true; });
}

// Settles a quiet refresh, which never showed "loading". The ids are stored before the comparison
// because they are not part of the state: an organization may be replaced by another with an equal
// summary, and then the sink has nothing new to hear but the ids must still follow.
void settle_changed(Shared& s, std::uint64_t g, OrganizationState next, std::vector<std::string> ids) {
  Step step(s);
  if (step.m().generation != g || step.m().state.tag != Tag::Ready) return;
  step.m().ids = std::move(ids);
  if (next == step.m().state) return;
  step.m().state = std::move(next);
  step.publish();
}

struct Listed {
  OrganizationState state;
  std::vector<std::string> ids;
};

// No organization gives "none", a single one is chosen at once with index 0, and two or more wait
// for the person's choice. Ids and summaries are filled in the same pass, which keeps their
// positions equal.
Listed listed(const Bodies& bodies) {
  Listed out;
  std::vector<OrganizationSummary> summaries;
  for (const auto& body : bodies) {
    out.ids.push_back(body.organization_id);
    summaries.push_back(body.summary());
  }
  if (summaries.empty()) {
    out.state = OrganizationState::none();
  } else if (summaries.size() == 1) {
    out.state = OrganizationState::ready(std::move(summaries), 0);
  } else {
    out.state = OrganizationState::choosing(std::move(summaries));
  }
  return out;
}

void settle_list(Shared& s, std::uint64_t g, const Bodies& bodies) {
  auto l = listed(bodies);
  settle(s, g, std::move(l.state), std::move(l.ids));
}

// Errors from sending keep their kind, since the callers branch on it. An answer with any status
// but 200 counts as failed.
Async<std::expected<Bodies, RequestError>> request_list(SharedPtr s) {
  rest::Segments route{std::string("organizations")};
  auto sending = s->client.send(std::string("GET"), std::move(route));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != 200) co_return std::unexpected(RequestError::failed());
  co_return rest::read_json(*answer, organization::read_list_body);
}

// Ends the "loading" state of generation g. Unreachable and failed are states from which retry_on
// can start again; a revoked sign-in goes to idle, where a retry does nothing. The remaining error
// kinds, AccessRemoved among them, end as failed.
Async<void> finish_loading(SharedPtr s, std::uint64_t g) {
  auto reading = request_list(s);
  auto list = co_await std::move(reading);
  if (list) {
    settle_list(*s, g, *list);
    co_return;
  }
  OrganizationState next = OrganizationState::failed();
  if (list.error().kind == RequestError::Kind::Unreachable) next = OrganizationState::unreachable();
  if (list.error().kind == RequestError::Kind::Revoked) next = OrganizationState::idle();
  settle(*s, g, std::move(next), {});
}

// Applies in any state, even during another load: raising the generation makes the earlier load's
// answer stale.
void load_on(const SharedPtr& s, const Executor& where) {
  std::uint64_t g = 0;
  {
    Step step(*s);
    step.m().generation += 1;
    step.m().state = OrganizationState::loading();
    step.m().ids.clear();
    step.publish();
    g = step.m().generation;
  }
  // Spawned after the block, when "loading" is published and both locks are free. A task that ran
  // at once on this thread would otherwise wait for locks the thread itself holds.
  spawn(where, finish_loading(s, g));
}

// Where a load's list task runs: the controller's tasks, else `fallback`.
Executor load_executor(const Shared& s, Executor fallback) { return s.tasks ? s.tasks : std::move(fallback); }

// Doing nothing when already idle spares the sink a repeat, as follow_on comes here on every round
// that finds nobody signed in.
void to_idle(Shared& s) {
  begin(s, OrganizationState::idle(), [](const Machine& m) { return m.state.tag != Tag::Idle; });
}

Async<void> follow_on(SharedPtr s) {
  const Executor own = co_await boost::asio::this_coro::executor;
  const Executor where = load_executor(*s, own);
  auto follower = s->sign_in->follow();
  // Starts as false so that a person who is already signed in when following begins is loaded in
  // the first round, before a change is awaited.
  bool was_signed_in = false;
  for (;;) {
    const bool signed_in = follower->signed_in_now();
    if (!signed_in) {
      to_idle(*s);
    } else if (!was_signed_in) {
      // Only the turn from signed out to signed in loads; other changes while signed in leave the
      // organizations alone. The load is spawned and not awaited, so a sign-out during the request
      // is still noticed and makes its answer stale.
      load_on(s, where);
    }
    was_signed_in = signed_in;
    if (!co_await follower->changed()) break;
  }
}

// The check and the move to "loading" are one locked step. Of two retries at the same moment, only
// the first finds an unreachable or failed state and sends a request.
Async<void> retry_on(SharedPtr s) {
  auto g = begin(*s, OrganizationState::loading(),
                 [](const Machine& m) { return m.state.tag == Tag::Unreachable || m.state.tag == Tag::Failed; });
  if (!g) co_return;
  auto loading = finish_loading(s, *g);
  co_await std::move(loading);
}

// Asks again while "none" stays on show. An empty list or an error other than a revoked sign-in
// leaves everything as it is.
Async<void> refresh_none(SharedPtr s, std::uint64_t g) {
  auto reading = request_list(s);
  auto list = co_await std::move(reading);
  if (list) {
    if (list->empty()) co_return;
    auto l = listed(*list);
    // The tag is checked besides the generation because two refreshes begun at "none" hold the
    // same number. Once the first has settled its organizations, the second must not replace them.
    settle_if(*s, g, std::move(l.state), std::move(l.ids), [](const Machine& m) { return m.state.tag == Tag::None; });
    co_return;
  }
  if (list.error().kind == RequestError::Kind::Revoked) settle(*s, g, OrganizationState::idle(), {});
}

Async<void> refresh_ready(SharedPtr s, std::uint64_t g, std::string chosen_id, bool chosen_admin) {
  auto reading = request_list(s);
  auto list = co_await std::move(reading);
  if (!list) {
    if (list.error().kind == RequestError::Kind::Revoked) {
      settle(*s, g, OrganizationState::idle(), {});
    } else {
      // The chosen organization stays usable when the list could not be read; the failure is only
      // logged.
      log::warn(log_target, "organization: not read again: " + to_text(list.error()));
    }
    co_return;
  }
  // The chosen organization is looked up by id, as its position can move. With ids A, B, C and B
  // chosen at index 1, a new list of B, C puts it at index 0.
  std::optional<std::size_t> j;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].organization_id == chosen_id) {
      j = i;
      break;
    }
  }
  if (j) {
    auto l = listed(*list);
    std::vector<OrganizationSummary> summaries;
    for (const auto& body : *list) summaries.push_back(body.summary());
    // The refresh takes names and the other fields from the list but keeps the admin flag the
    // chosen organization had when the refresh began.
    summaries[*j].admin = chosen_admin;
    settle_changed(*s, g, OrganizationState::ready(std::move(summaries), *j), std::move(l.ids));
    co_return;
  }
  // The chosen organization is gone: read as after a load.
  auto next = begin(*s, OrganizationState::loading(),
                    [g](const Machine& m) { return m.generation == g && m.state.tag == Tag::Ready; });
  // Reuses the list just read instead of asking again: one organization left is chosen at once,
  // several lead to "choosing". `next` is empty when something else changed the machine during the
  // request, and the list is then dropped.
  if (next) settle_list(*s, *next, *list);
}

Async<void> refresh_on(SharedPtr s) {
  std::uint64_t g = 0;
  std::optional<std::pair<std::string, bool>> chosen;
  bool none = false;
  {
    // Generation, id and admin flag are copied under one lock so that they belong together. States
    // other than "none" and "ready" are not refreshed.
    std::lock_guard lock(s->machine_lock);
    const Machine& m = s->machine;
    g = m.generation;
    if (m.state.tag == Tag::None) {
      none = true;
    } else if (m.state.tag == Tag::Ready && m.state.chosen < m.ids.size() &&
               m.state.chosen < m.state.organizations.size()) {
      chosen.emplace(m.ids[m.state.chosen], m.state.organizations[m.state.chosen].admin);
    }
  }
  if (none) {
    auto refreshing = refresh_none(s, g);
    co_await std::move(refreshing);
  } else if (chosen) {
    auto refreshing = refresh_ready(s, g, std::move(chosen->first), chosen->second);
    co_await std::move(refreshing);
  }
}

// What a choice needs after the machine's own lists were cleared: the organizations and ids to
// settle with, whether the request succeeds or fails.
struct Taken {
  std::uint64_t generation;
  std::vector<OrganizationSummary> organizations;
  std::vector<std::string> ids;
};

// Example: with three organizations and index 1 chosen, 0 and 2 are accepted, while 1 (already
// chosen) and 3 (out of range) change nothing. In "choosing", each index within the list is
// accepted.
std::optional<Taken> begin_taking(Shared& s, std::uint64_t index) {
  Step step(s);
  Machine& m = step.m();
  const auto& st = m.state;
  const bool in_range = index < st.organizations.size() && index < m.ids.size();
  const bool applies = in_range && (st.tag == Tag::Choosing ||
                                    (st.tag == Tag::Ready && st.organizations.size() >= 2 && index != st.chosen));
  if (!applies) return std::nullopt;
  // `st` refers into the machine, so the lists must be copied before the state is replaced below.
  // The 0 is overwritten once the generation has been raised.
  Taken taken{0, st.organizations, m.ids};
  m.generation += 1;
  m.state = OrganizationState::loading();
  m.ids.clear();
  step.publish();
  taken.generation = m.generation;
  return taken;
}

Async<void> choose_on(SharedPtr s, std::uint64_t index) {
  auto taken = begin_taking(*s, index);
  if (!taken) co_return;
  const std::uint64_t g = taken->generation;
  const std::string id = taken->ids[index];

  // Starts as failed, so an answer with a status other than 200 needs no branch of its own and
  // ends in the default case below.
  std::expected<organization::MembershipBody, RequestError> membership = std::unexpected(RequestError::failed());
  rest::Segments route{std::string("organizations"), id, std::string("membership")};
  auto sending = s->client.send(std::string("GET"), std::move(route));
  auto answer = co_await std::move(sending);
  if (!answer) {
    membership = std::unexpected(answer.error());
  } else if (answer->status == 200) {
    membership = rest::read_json(*answer, organization::read_membership_body);
  }

  // Brings back the list as it was before the choice, with the reason for the failure. A failed
  // switch away from a "ready" organization therefore also ends in "choosing", not back at the
  // earlier one.
  auto choosing = [&](ChoiceFailure f) { return OrganizationState::choosing(taken->organizations, f); };
  if (membership) {
    // An answer about another organization than the one asked for counts as a failed choice.
    if (membership->organization_id == id) {
      auto organizations = taken->organizations;
      organizations[index].admin = membership->admin;
      settle(*s, g, OrganizationState::ready(std::move(organizations), index), std::move(taken->ids));
    } else {
      settle(*s, g, choosing(ChoiceFailure::Failed), std::move(taken->ids));
    }
    co_return;
  }
  switch (membership.error().kind) {
    case RequestError::Kind::Unreachable:
      settle(*s, g, choosing(ChoiceFailure::Unreachable), std::move(taken->ids));
      break;
    case RequestError::Kind::Revoked: settle(*s, g, OrganizationState::idle(), {}); break;
    case RequestError::Kind::AccessRemoved: {
      // The person has lost access to this organization, so the list is read again under the same
      // generation, with "loading" still on show. This check spares the request when the choice is
      // already stale; finish_loading checks once more when it settles.
      bool current = false;
      {
        std::lock_guard lock(s->machine_lock);
        current = s->machine.generation == g;
      }
      if (current) {
        auto loading = finish_loading(s, g);
        co_await std::move(loading);
      }
      break;
    }
    default: settle(*s, g, choosing(ChoiceFailure::Failed), std::move(taken->ids)); break;
  }
}

// "ready" opens "/" or "/integrations". "none" opens "/" with the app-creation request added, and
// only when no area is asked for. Other states open nothing and do not ask for the page settings.
Async<PageOpening> open_page_on(SharedPtr s, std::optional<OrganizationArea> area) {
  std::optional<std::string> path;
  bool app_creation = false;
  {
    std::lock_guard lock(s->machine_lock);
    const Tag tag = s->machine.state.tag;
    if (tag == Tag::Ready) {
      path = area ? "/integrations" : "/";
    } else if (tag == Tag::None && !area) {
      path = "/";
      app_creation = true;
    }
  }
  if (!path) co_return PageOpening::NotOpened;
  // The lock is released by now, so the state may change during this wait; the page still follows
  // the state seen at the start.
  auto config = co_await s->sign_in->page_config();
  if (!config) co_return PageOpening::NotOpened;
  url::Url address = config->organization_page_origin;
  address.path = *path;
  if (app_creation) {
    address = url::with_query(
        std::move(address),
        {{"request", std::string(contract::to_text(contract::OrganizationPageRequest::AppCreation))}});
  }
  if (!s->opener) co_return PageOpening::NotOpened;
  // Opened means that the opener accepted the address, not that the page has loaded.
  auto opened = s->opener(address.href());
  co_return opened ? PageOpening::Opened : PageOpening::NotOpened;
}

// Nobody signed in, ever: the port of a handle built without a sign-in.
class NoSignIn final : public rest::SignInPort {
 public:
  Async<std::expected<std::string, rest::TokenFailure>> fresh_id_token() override {
    co_return std::unexpected(rest::TokenFailure::SignedOut);
  }
  Async<std::expected<url::Url, rest::SettingsFailure>> service_origin() override {
    co_return std::unexpected(rest::SettingsFailure::Invalid);
  }
  Async<std::expected<environment::PageConfig, rest::SettingsFailure>> page_config() override {
    co_return std::unexpected(rest::SettingsFailure::Invalid);
  }
  Async<void> refuse(contract::RefusalReason) override { co_return; }
  // Never reached: no token is ever given.
  network::HttpClient http() const override {
    static const network::HttpClient client;
    return client;
  }
  // Reports signed out and then no further change, so follow_on ends after a single round.
  std::unique_ptr<rest::SignInFollower> follow() override {
    struct Never final : rest::SignInFollower {
      bool signed_in_now() override { return false; }
      Async<bool> changed() override { co_return false; }
    };
    return std::make_unique<Never>();
  }
};

class NoSink final : public OrganizationSink {
 public:
  void publish(const OrganizationState&) override {}
};

}  // namespace

void OpeningWindowOrganizations::publish(const OrganizationState& state) {
  (void)app_->emit_to("opening", "core:organization-state", state.to_json());
}

// ---------------------------------------------------------------------------
// The handle

OrganizationController::OrganizationController()
    : OrganizationController(std::make_shared<NoSignIn>(), std::make_shared<NoSink>(), {},
                             boost::asio::system_executor()) {}

OrganizationController::OrganizationController(std::shared_ptr<rest::SignInPort> sign_in,
                                               std::shared_ptr<OrganizationSink> sink, OpenUrl opener,
                                               Executor tasks)
    : shared_(std::make_shared<Shared>(std::move(sign_in), std::move(sink), std::move(opener), std::move(tasks))) {}

// shared_ is passed by value, so the coroutine co-owns the record and does not depend on this
// handle staying alive. The same holds for retry, refresh, choose and open_page.
Async<void> OrganizationController::follow_sign_in() const { return follow_on(shared_); }
// Returns once "loading" is published; the list is read in a task of its own, on the system
// executor when the controller was given none.
void OrganizationController::load() const {
  load_on(shared_, load_executor(*shared_, boost::asio::system_executor()));
}
Async<void> OrganizationController::retry() const { return retry_on(shared_); }
Async<void> OrganizationController::refresh() const { return refresh_on(shared_); }
Async<void> OrganizationController::choose(std::uint64_t index) const { return choose_on(shared_, index); }
void OrganizationController::forget() const { to_idle(*shared_); }

OrganizationState OrganizationController::state() const {
  std::lock_guard lock(shared_->machine_lock);
  return shared_->machine.state;
}

// Has a value only in "ready". In "choosing" the ids are known, but none of them is chosen.
std::optional<std::string> OrganizationController::organization_id() const {
  std::lock_guard lock(shared_->machine_lock);
  const Machine& m = shared_->machine;
  if (m.state.tag != Tag::Ready || m.state.chosen >= m.ids.size()) return std::nullopt;
  return m.ids[m.state.chosen];
}

// Empty outside "ready" and "choosing", because the moves to other states clear the ids.
std::vector<std::string> OrganizationController::organization_ids() const {
  std::lock_guard lock(shared_->machine_lock);
  return shared_->machine.ids;
}

// Answers for the chosen organization only: an id elsewhere in the list gives false even if the
// person is an admin there.
bool OrganizationController::administers(std::string_view organization_id) const {
  std::lock_guard lock(shared_->machine_lock);
  const Machine& m = shared_->machine;
  if (m.state.tag != Tag::Ready) return false;
  const std::size_t c = m.state.chosen;
  if (c >= m.ids.size() || c >= m.state.organizations.size()) return false;
  return m.ids[c] == organization_id && m.state.organizations[c].admin;
}

Async<void> OrganizationController::sign_in_refused() const {
  auto sign_in = shared_->sign_in;
  co_await sign_in->refuse(contract::RefusalReason::SignInRevoked);
}

Async<PageOpening> OrganizationController::open_page(std::optional<OrganizationArea> area) const {
  return open_page_on(shared_, area);
}

// The machine lock is taken here and handed to the guard. While the guard holds it, state changes
// wait, and calling state() or organization_id() on the same thread would deadlock.
OrganizationController::MachineGuard OrganizationController::machine() const {
  return MachineGuard(std::unique_lock(shared_->machine_lock), &shared_->machine);
}

Async<std::expected<rest::Endpoint, RequestError>> OrganizationController::endpoint(rest::Segments segments) const {
  return shared_->client.endpoint(std::move(segments));
}
// This and the other sending methods go straight to the client, without reading the state or the
// generation. A caller that must not act on a late answer has to check that itself.
Async<rest::Sent> OrganizationController::send(std::string method, rest::Segments segments,
                                               std::optional<nlohmann::json> body) const {
  return shared_->client.send(std::move(method), std::move(segments), std::move(body));
}
Async<rest::Sent> OrganizationController::send_reading_refusal(std::string method, rest::Segments segments,
                                                               std::optional<nlohmann::json> body) const {
  return shared_->client.send_reading_refusal(std::move(method), std::move(segments), std::move(body));
}
Async<rest::Sent> OrganizationController::send_with_query(std::string method, rest::Segments segments,
                                                          url::Pairs query,
                                                          std::optional<nlohmann::json> body) const {
  return shared_->client.send_with_query(std::move(method), std::move(segments), std::move(query), std::move(body));
}
Async<rest::Sent> OrganizationController::send_with_timeout(std::string method, rest::Segments segments,
                                                            std::optional<nlohmann::json> body,
                                                            std::chrono::milliseconds timeout) const {
  return shared_->client.send_with_timeout(std::move(method), std::move(segments), std::move(body), timeout);
}
Async<rest::Sent> OrganizationController::send_raw(std::string method, rest::Segments segments, std::string bytes,
                                                   std::chrono::milliseconds timeout) const {
  return shared_->client.send_raw(std::move(method), std::move(segments), std::move(bytes), timeout);
}

}  // namespace tesk
