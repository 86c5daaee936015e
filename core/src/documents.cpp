/*
 * Uploads dropped files to the signed-in organization and manages its documents and folders over
 * REST, answering with small JSON objects for the page. Dropped paths wait in shared state until
 * an upload takes them; each file is then probed, declared by name and length, and its bytes are
 * sent if the service wants to index it. A file whose name is taken is parked, when the person may
 * manage the existing document, until a replacement picks it up. Uploads and replacements run one
 * at a time under upload_lock. Ids are checked and service answers parsed strictly before use.
 */
#include "core/src/documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

#include "base/src/async_mutex.hpp"
#include "base/src/json.hpp"
#include "core/src/contract.hpp"
#include "core/src/core_slot.hpp"
#include "core/src/text_scan.hpp"
#include "framework/framework.hpp"

namespace tesk {

namespace documents {

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

using Plain = nlohmann::json;

// The member readers: member, read_text, read_optional_text, read_bool,
// read_unsigned, and the two enumeration readers of the contract.
using namespace tesk::json;
using contract::read_enum;
using contract::read_optional_enum;

// Gives false when the member is missing or not an object. out may be partly filled by then, so
// the callers drop the whole record on false.
bool uploader_field(const Plain& o, std::string_view key, DocumentUploader& out) {
  const Plain* v = member(o, key);
  if (!v || !v->is_object()) return false;
  return read_optional_text(*v, "name", out.name) && read_bool(*v, "own", out.own);
}

// Valid JSON that is not an object, such as "[1]" or "3", gives nothing, so the readers below can
// look up members without checking the type again.
std::optional<Plain> object_of(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// Accepts the 8-4-4-4-12 layout: hyphens at indexes 8, 13, 18 and 23 and hexadecimal digits of
// either case elsewhere. An id that passes holds no slash, dot or percent sign and so stays one
// segment when it is put into a request path.
bool is_canonical_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !hex_digit(text[i])) return false;
  }
  return true;
}

Json DocumentUploader::to_json() const {
  Json j;
  j["name"] = name ? Json(*name) : Json(nullptr);
  j["own"] = own;
  return j;
}

Json SameName::to_json() const {
  Json j;
  j["document_id"] = document_id;
  j["file_name"] = file_name;
  j["uploaded_at"] = uploaded_at;
  j["uploaded_by"] = uploaded_by.to_json();
  j["manageable"] = manageable;
  return j;
}

// The state is "sent" even when no file got through; the page has to read the counts and the
// same_name list to learn what happened to the files.
Json UploadReport::to_json() const {
  Json j;
  j["state"] = "sent";
  j["sent"] = sent;
  j["failed"] = failed;
  j["skipped"] = skipped;
  Json list = Json::array();
  for (const auto& s : same_name) list.push_back(s.to_json());
  j["same_name"] = std::move(list);
  return j;
}

std::string_view to_text(ReplaceOutcome outcome) {
  switch (outcome) {
    case ReplaceOutcome::Sent: return "sent";
    case ReplaceOutcome::Failed: return "failed";
    case ReplaceOutcome::Refused: return "refused";
  }
  // The switch covers the three named values; this return is reached only by a value outside them
  // and keeps the function from running off its end.
  return "failed";
}

// stat follows symbolic links, so a link to a regular file counts as a file and a link to a folder
// does not. The size is a snapshot that becomes the declared byte length; the file may still
// change before it is read.
Probed probe(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {Probed::Kind::Unreadable};
  if (!S_ISREG(info.st_mode)) return {Probed::Kind::NotAFile};
  const std::string name = path.filename().native();
  // The name travels in a JSON body, which has to be UTF-8. A file with any other name is
  // Unreadable, which the upload counts as failed and not as skipped.
  if (name.empty() || !text_scan::is_utf8(name)) return {Probed::Kind::Unreadable};
  return {Probed::Kind::File, name, static_cast<std::uint64_t>(info.st_size)};
}

// ---------------------------------------------------------------------------
// Service records

namespace {

struct DeclaredBody {
  std::string document_id;
  contract::IndexingState indexing_state = contract::IndexingState::Indexing;
};
// Reads the answer to a new declaration and to a replacement alike. The member defaults never
// stand in for a missing field: if either read fails, the whole record is dropped.
std::optional<DeclaredBody> read_declared(std::string_view text) {
  auto o = object_of(text);
  if (!o) return std::nullopt;
  DeclaredBody b;
  if (!read_text(*o, "document_id", b.document_id) || !read_enum(*o, "indexing_state", b.indexing_state)) {
    return std::nullopt;
  }
  return b;
}

struct SameNameBody {
  std::string document_id, uploaded_at;
  DocumentUploader uploaded_by;
  bool manageable = false;
};
// Reads the 409 answer to a declaration. It carries no file name; upload_one fills that in from
// the probed file.
std::optional<SameNameBody> read_same_name(std::string_view text) {
  auto o = object_of(text);
  if (!o) return std::nullopt;
  SameNameBody b;
  if (!read_text(*o, "document_id", b.document_id) || !read_text(*o, "uploaded_at", b.uploaded_at) ||
      !uploader_field(*o, "uploaded_by", b.uploaded_by) || !read_bool(*o, "manageable", b.manageable)) {
    return std::nullopt;
  }
  return b;
}

struct DocumentBody {
  std::string document_id;
  std::optional<std::string> folder_id;
  std::string file_name, label;
  contract::IndexingState indexing_state = contract::IndexingState::Indexing;
  std::optional<contract::NotIndexedReason> not_indexed_reason;
  std::string uploaded_at;
  DocumentUploader uploaded_by;
  bool manageable = false;

  // The entry as the page sees it, or nothing when it fails the checks.
  std::optional<Json> shown() const {
    const bool not_indexed = indexing_state == contract::IndexingState::NotIndexed;
    // The reason must be present exactly when the state is NotIndexed. A NotIndexed document
    // without a reason fails, and so does an Indexing one that has a reason.
    if (not_indexed != not_indexed_reason.has_value()) return std::nullopt;
    if (folder_id && !is_canonical_id(*folder_id)) return std::nullopt;
    Json j;
    j["document_id"] = document_id;
    j["folder_id"] = folder_id ? Json(*folder_id) : Json(nullptr);
    j["label"] = label;
    j["file_name"] = file_name;
    j["indexing_state"] = std::string(contract::to_text(indexing_state));
    j["not_indexed_reason"] =
        not_indexed_reason ? Json(std::string(contract::to_text(*not_indexed_reason))) : Json(nullptr);
    j["uploaded_at"] = uploaded_at;
    j["uploaded_by"] = uploaded_by.to_json();
    j["manageable"] = manageable;
    return j;
  }
};
std::optional<DocumentBody> read_document(const Plain& o) {
  if (!o.is_object()) return std::nullopt;
  DocumentBody b;
  if (!read_text(o, "document_id", b.document_id) || !read_optional_text(o, "folder_id", b.folder_id) ||
      !read_text(o, "file_name", b.file_name) || !read_text(o, "label", b.label) ||
      !read_enum(o, "indexing_state", b.indexing_state) ||
      !read_optional_enum(o, "not_indexed_reason", b.not_indexed_reason) ||
      !read_text(o, "uploaded_at", b.uploaded_at) || !uploader_field(o, "uploaded_by", b.uploaded_by) ||
      !read_bool(o, "manageable", b.manageable)) {
    return std::nullopt;
  }
  return b;
}
// One malformed entry rejects the whole list, so a caller never takes a partial list for the full
// one. An empty array is valid and gives an empty vector, which is different from nothing.
std::optional<std::vector<DocumentBody>> read_list(std::string_view text) {
  auto o = object_of(text);
  if (!o) return std::nullopt;
  const Plain* list = member(*o, "documents");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<DocumentBody> out;
  for (const Plain& item : *list) {
    auto b = read_document(item);
    if (!b) return std::nullopt;
    out.push_back(std::move(*b));
  }
  return out;
}

struct FolderBody {
  std::string folder_id, name;
  bool passes() const {
    // The name needs at least one character other than ASCII white space: " a" passes, while ""
    // and " \t" do not.
    return is_canonical_id(folder_id) && name.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
  }
  Json to_json() const {
    Json j;
    j["folder_id"] = folder_id;
    j["name"] = name;
    return j;
  }
};
std::optional<FolderBody> read_folder_value(const Plain& o) {
  if (!o.is_object()) return std::nullopt;
  FolderBody b;
  if (!read_text(o, "folder_id", b.folder_id) || !read_text(o, "name", b.name)) return std::nullopt;
  return b;
}
// A created folder arrives as the top-level object, while a listing holds the same shape inside
// its array; both go through read_folder_value.
std::optional<FolderBody> read_folder(std::string_view text) {
  auto o = object_of(text);
  if (!o) return std::nullopt;
  return read_folder_value(*o);
}
std::optional<std::vector<FolderBody>> read_folder_list(std::string_view text) {
  auto o = object_of(text);
  if (!o) return std::nullopt;
  const Plain* list = member(*o, "folders");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<FolderBody> out;
  for (const Plain& item : *list) {
    auto b = read_folder_value(item);
    if (!b) return std::nullopt;
    out.push_back(std::move(*b));
  }
  return out;
}

struct ReadinessBody {
  std::uint64_t indexed = 0, indexing = 0;
};
std::optional<ReadinessBody> read_readiness(std::string_view text) {
  auto o = object_of(text);
  if (!o) return std::nullopt;
  ReadinessBody b;
  if (!read_unsigned(*o, "indexed_documents", b.indexed) || !read_unsigned(*o, "indexing_documents", b.indexing)) {
    return std::nullopt;
  }
  return b;
}

// Builds the common start of the page's answers. The coroutines below begin with a failure state
// and overwrite it only once everything has checked out, so an early way out needs no answer of
// its own.
Json state_only(std::string_view state) {
  Json j;
  j["state"] = std::string(state);
  return j;
}

}  // namespace
}  // namespace documents

// ---------------------------------------------------------------------------
// The controller

using namespace documents;

// The state behind the controller, held by shared_ptr so that running coroutines can keep it
// alive. paths_mutex guards dropped and parked_mutex guards parked; both are held only for short
// steps without a co_await. upload_lock is an async mutex because it stays held across the awaits
// of a whole upload or replacement.
struct DocumentsController::Shared {
  OrganizationController organization;
  mutable std::mutex paths_mutex;
  std::vector<std::filesystem::path> dropped;
  mutable std::mutex parked_mutex;
  std::vector<Waiting> parked;
  AsyncMutex upload_lock;
  // Milliseconds, so 300'000 is five minutes, given to each attempt at sending the original bytes.
  // It is atomic because it can be set while an upload is running.
  std::atomic<std::int64_t> original_timeout_ms{300'000};

  // The parked files, one per document: a newer file for the same document
  // takes the place of the older one.
  void park(Waiting waiting) {
    std::lock_guard lock(parked_mutex);
    // Erasing and adding happen under one lock, so no reader sees two files for one document. The
    // comparison reads waiting, so the move into the list has to come last.
    std::erase_if(parked, [&](const Waiting& w) { return w.entry.document_id == waiting.entry.document_id; });
    parked.push_back(std::move(waiting));
  }
  // The file parked for the document, taken off the list.
  std::optional<Waiting> unpark(std::string_view document_id) {
    // Finding and erasing share one lock, so of two callers asking for the same document only one
    // gets the file.
    std::lock_guard lock(parked_mutex);
    auto it = std::find_if(parked.begin(), parked.end(),
                           [&](const Waiting& w) { return w.entry.document_id == document_id; });
    if (it == parked.end()) return std::nullopt;
    Waiting out = std::move(*it);
    parked.erase(it);
    return out;
  }
};

DocumentsController::DocumentsController() : DocumentsController(OrganizationController()) {}

DocumentsController::DocumentsController(OrganizationController organization)
    : shared_(std::make_shared<Shared>()) {
  shared_->organization = std::move(organization);
}

// Replaces the waiting paths and does not add to them: dropping a and b, then c, before an upload
// starts leaves only c.
void DocumentsController::drop_paths(std::vector<std::filesystem::path> paths) const {
  std::lock_guard lock(shared_->paths_mutex);
  shared_->dropped = std::move(paths);
}

void DocumentsController::keep_waiting(Waiting waiting) const { shared_->park(std::move(waiting)); }

std::optional<Waiting> DocumentsController::take_waiting(std::string_view document_id) const {
  return shared_->unpark(document_id);
}

// Clears the paths and the parked files one after the other, never holding both mutexes. An upload
// that is already running has moved its paths out of dropped and goes on with them.
void DocumentsController::forget() const {
  {
    std::lock_guard lock(shared_->paths_mutex);
    shared_->dropped.clear();
  }
  std::lock_guard lock(shared_->parked_mutex);
  shared_->parked.clear();
}

// Gives a copy made under the lock, so the caller can walk it while another thread changes the
// original. The paths stay in place for the next upload.
std::vector<std::filesystem::path> DocumentsController::dropped_paths() const {
  std::lock_guard lock(shared_->paths_mutex);
  return shared_->dropped;
}

std::vector<Waiting> DocumentsController::parked() const {
  std::lock_guard lock(shared_->parked_mutex);
  return shared_->parked;
}

// Also true while a replacement runs, since both take the same lock. The answer may be out of date
// as soon as it is returned, so it suits display and not a decision to start work.
bool DocumentsController::upload_running() const { return shared_->upload_lock.is_locked(); }

// A transfer reads the value once at its start, so a change does not reach one that is already
// under way, not even its second attempt.
void DocumentsController::set_original_timeout(std::chrono::milliseconds timeout) const {
  shared_->original_timeout_ms = timeout.count();
}

namespace {

using SharedPtr = std::shared_ptr<DocumentsController::Shared>;
using Kind = RequestError::Kind;

enum class FileOutcome { Sent, Failed, Skipped, SameNamed };
// same_name is set whenever the outcome is SameNamed; upload_locked relies on this and
// dereferences it without a check.
struct FileResult {
  FileOutcome outcome = FileOutcome::Failed;
  std::optional<SameName> same_name;
};

// Stops at the largest 32-bit value, so a counter cannot wrap round to 0.
void add_one(std::uint32_t& counter) {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// The probe on the blocking pool; nothing when the task was lost.
Async<std::optional<Probed>> probe_elsewhere(std::filesystem::path path) {
  std::optional<Probed> out;
  try {
    // The job holds its own copy of the path, so the work on the pool thread does not depend on
    // this coroutine's frame.
    auto job = [path] { return probe(path); };
    auto op = blocking(std::move(job));
    out = co_await std::move(op);
  } catch (const std::exception&) {
    // An exception from the pool becomes an empty result, so one lost probe counts as one failed
    // file and does not end the whole upload.
    out.reset();
  }
  co_return out;
}

// The whole file, or nothing when it cannot be read. It must still be a
// regular file: something else in its place since the probe (a pipe that
// would block the read for ever, a folder) fails.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open itself from hanging on a pipe that has no writer. The fstat below
  // then looks at the opened descriptor and not at the path, so the file that is checked is the
  // file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> out;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string bytes;
    // The size only reserves memory. The loop reads to the real end, so a file that has grown
    // comes back longer, and after_declaration notices the difference.
    if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Leaves out empty, so bytes read before an error are dropped and never pass for a whole
      // file. An interrupted read is not an error and was retried above.
      if (n < 0) break;
      if (n == 0) {
        out = std::move(bytes);
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

Async<std::optional<std::string>> read_elsewhere(std::filesystem::path path) {
  std::optional<std::string> out;
  try {
    auto job = [path] { return read_whole(path); };
    auto op = blocking(std::move(job));
    out = co_await std::move(op);
  } catch (const std::exception&) {
    out.reset();
  }
  co_return out;
}

// The original bytes: at most two attempts, a fresh copy each.
Async<bool> send_original(SharedPtr s, std::string organization_id, std::string document_id, std::string bytes) {
  // Remembers whether the attempt just before got no answer. Its bytes may have reached the
  // service all the same, which changes what a 409 means on the second attempt.
  bool unreachable_before = false;
  bool sent = false;
  const std::chrono::milliseconds timeout(s->original_timeout_ms.load());
  for (int attempt = 0; attempt < 2; ++attempt) {
    rest::Segments route{"organizations", organization_id, "documents", document_id, "original"};
    // Sending consumes its argument, so the attempt gets a copy and bytes stays whole for a second
    // one.
    std::string copy = bytes;
    auto sending = s->organization.send_raw(std::string("PUT"), std::move(route), std::move(copy), timeout);
    auto answer = co_await std::move(sending);
    if (!answer) {
      // Only Unreachable earns another attempt; any other request error ends the sending as not
      // sent.
      if (answer.error().kind != Kind::Unreachable) break;
      unreachable_before = true;
      continue;
    }
    const unsigned status = answer->status;
    if (status == 400) {
      // The service did answer this time, so a 409 on the next attempt can no longer be put down
      // to an earlier copy that arrived unseen.
      unreachable_before = false;
      continue;
    }
    // 413 and 415 are final answers about the file itself and count as sent, like 204. A 409
    // counts only after an unreachable attempt: no answer and then 409 gives true, while 409 on
    // the first attempt, or 400 and then 409, gives false.
    sent = status == 204 || status == 413 || status == 415 || (status == 409 && unreachable_before);
    break;
  }
  co_return sent;
}

// What follows a declaration, shared by the upload and the replacement.
Async<bool> after_declaration(SharedPtr s, std::string organization_id, std::string document_id,
                              std::filesystem::path path, std::uint64_t declared_length,
                              contract::IndexingState state) {
  bool sent = false;
  // The service will not index this document and so needs no bytes: the declaration alone
  // completes it. Any state other than this and Indexing leaves sent false.
  if (state == contract::IndexingState::NotIndexed) {
    sent = true;
  } else if (state == contract::IndexingState::Indexing) {
    auto reading = read_elsewhere(path);
    auto bytes = co_await std::move(reading);
    // The bytes must match the length already declared. A file declared with 1000 bytes that has
    // grown to 1200 by now is not sent, and the caller reports a failure.
    if (bytes && bytes->size() == declared_length) {
      auto sending = send_original(s, organization_id, document_id, std::move(*bytes));
      sent = co_await std::move(sending);
    }
  }
  co_return sent;
}

// One file of the upload.
Async<FileResult> upload_one(SharedPtr s, std::string organization_id, std::filesystem::path path,
                             std::optional<std::string> folder_id) {
  // The result starts as Failed, so an unreadable file, a request error, an unexpected status or a
  // malformed answer needs no branch of its own. Only something that is not a regular file is
  // Skipped.
  FileResult result;
  auto probing = probe_elsewhere(path);
  const std::optional<Probed> probed = co_await std::move(probing);
  if (probed && probed->kind == Probed::Kind::NotAFile) result.outcome = FileOutcome::Skipped;
  if (probed && probed->kind == Probed::Kind::File) {
    nlohmann::json body;
    body["byte_length"] = probed->size;
    body["file_name"] = probed->name;
    // Without a folder the member is sent as an explicit null and not left out.
    body["folder_id"] = folder_id ? nlohmann::json(*folder_id) : nlohmann::json(nullptr);
    rest::Segments route{"organizations", organization_id, "documents"};
    auto declaring = s->organization.send(std::string("POST"), std::move(route), std::move(body));
    auto answer = co_await std::move(declaring);
    if (answer && answer->status == 201) {
      auto declared = rest::read_json(*answer, read_declared);
      // The new id goes into the next request's path: it is checked as
      // every other id from the service.
      if (declared && is_canonical_id(declared->document_id)) {
        auto following = after_declaration(s, organization_id, declared->document_id, path, probed->size,
                                           declared->indexing_state);
        const bool sent = co_await std::move(following);
        result.outcome = sent ? FileOutcome::Sent : FileOutcome::Failed;
      }
    } else if (answer && answer->status == 409) {
      auto same = rest::read_json(*answer, read_same_name);
      if (same && is_canonical_id(same->document_id)) {
        SameName entry{same->document_id, probed->name, same->uploaded_at, same->uploaded_by, same->manageable};
        // Parks the file only when the person may manage the existing document, since a
        // replacement needs that file. The entry is copied here because the report still needs it
        // below.
        if (entry.manageable) s->park(Waiting{organization_id, path, entry});
        result.outcome = FileOutcome::SameNamed;
        result.same_name = std::move(entry);
      }
    }
  }
  co_return result;
}

Async<UploadReport> upload_locked(SharedPtr s, std::optional<std::string> folder_id) {
  std::vector<std::filesystem::path> paths;
  {
    std::lock_guard lock(s->paths_mutex);
    // Takes the paths and leaves an empty list in one locked step. Files dropped while this upload
    // runs wait for the next one, and the paths taken here are used up even if each file fails.
    paths = std::exchange(s->dropped, {});
  }
  UploadReport report;
  // Read once, so the files of one upload go to the same organization even if the current one
  // changes between two files.
  const std::optional<std::string> organization_id = s->organization.organization_id();
  if ((folder_id && !is_canonical_id(*folder_id)) || !organization_id) {
    // Nothing is sent without an organization or with a malformed folder id, and each path counts
    // as failed. The count is capped because size_t can be wider than the 32-bit counter.
    report.failed = static_cast<std::uint32_t>(
        std::min<std::size_t>(paths.size(), std::numeric_limits<std::uint32_t>::max()));
  } else {
    for (const auto& path : paths) {
      auto uploading = upload_one(s, *organization_id, path, folder_id);
      FileResult one = co_await std::move(uploading);
      switch (one.outcome) {
        case FileOutcome::Sent: add_one(report.sent); break;
        case FileOutcome::Failed: add_one(report.failed); break;
        case FileOutcome::Skipped: add_one(report.skipped); break;
        case FileOutcome::SameNamed: {
          // Two files can meet the same existing document; the later entry replaces the earlier
          // one, just as park() keeps only the later file. Three dropped files, one sent and two
          // meeting one document, give sent 1 and one same_name entry, so the numbers need not add
          // up to the files dropped.
          std::erase_if(report.same_name,
                        [&](const SameName& e) { return e.document_id == one.same_name->document_id; });
          report.same_name.push_back(std::move(*one.same_name));
          break;
        }
      }
    }
  }
  co_return report;
}

Async<ReplaceOutcome> replace_locked(SharedPtr s, std::string document_id) {
  // Refused stands until a parked file of the current organization is found; from then on trouble
  // is Failed, unless the service itself refuses.
  ReplaceOutcome outcome = ReplaceOutcome::Refused;
  // The file leaves the list before anything is checked. Whatever the outcome, a second call for
  // the same document is Refused unless a file has been parked for it again.
  std::optional<Waiting> waiting = s->unpark(document_id);
  const std::optional<std::string> organization_id = s->organization.organization_id();
  // The person may have changed organization since the file was parked. The file must go only to
  // the organization whose upload met the name.
  if (waiting && organization_id && *organization_id == waiting->organization_id) {
    outcome = ReplaceOutcome::Failed;
    auto probing = probe_elsewhere(waiting->path);
    const std::optional<Probed> probed = co_await std::move(probing);
    if (probed && probed->kind == Probed::Kind::File) {
      nlohmann::json body;
      body["byte_length"] = probed->size;
      body["file_name"] = probed->name;
      rest::Segments route{"organizations", waiting->organization_id, "documents", document_id};
      auto replacing = s->organization.send(std::string("PUT"), std::move(route), std::move(body));
      auto answer = co_await std::move(replacing);
      if (!answer) {
        const Kind k = answer.error().kind;
        if (k == Kind::Refused || k == Kind::AccessRemoved || k == Kind::Forbidden) outcome = ReplaceOutcome::Refused;
      } else if (answer->status == 404 || answer->status == 409) {
        outcome = ReplaceOutcome::Refused;
      } else if (answer->status == 200) {
        auto declared = rest::read_json(*answer, read_declared);
        // The answer must name the document that was asked for; otherwise the bytes could end up
        // under another document's id.
        if (declared && declared->document_id == document_id) {
          auto following = after_declaration(s, waiting->organization_id, document_id, waiting->path, probed->size,
                                             declared->indexing_state);
          const bool sent = co_await std::move(following);
          if (sent) outcome = ReplaceOutcome::Sent;
        }
      }
    }
  }
  co_return outcome;
}

// One management request and its answer by the command's table.
struct Mapping {
  unsigned success_status;
  std::string_view success, on_404, on_409;
  std::string_view refused;  // Refused, AccessRemoved, Forbidden
};

Async<Json> manage(SharedPtr s, std::string method, rest::Segments route, std::optional<nlohmann::json> body,
                   Mapping map) {
  // "failed" remains for other request errors, such as an unreachable service, and for a status
  // that the mapping does not name.
  Json out = state_only("failed");
  auto sending = s->organization.send(std::move(method), std::move(route), std::move(body));
  auto answer = co_await std::move(sending);
  if (!answer) {
    const Kind k = answer.error().kind;
    if (k == Kind::Refused || k == Kind::AccessRemoved || k == Kind::Forbidden) out = state_only(map.refused);
  } else if (answer->status == map.success_status) {
    out = state_only(map.success);
  } else if (answer->status == 404) {
    out = state_only(map.on_404);
  } else if (answer->status == 409) {
    out = state_only(map.on_409);
  }
  co_return out;
}

// An optional id: given and canonical, or absent.
bool optional_id_passes(const std::optional<std::string>& id) { return !id || is_canonical_id(*id); }

}  // namespace

namespace {

Async<UploadReport> upload_dropped_on(SharedPtr s, std::optional<std::string> folder_id) {
  UploadReport report;
  {
    auto locking = s->upload_lock.lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    auto uploading = upload_locked(s, std::move(folder_id));
    report = co_await std::move(uploading);
  }
  co_return report;
}

Async<ReplaceOutcome> replace_on(SharedPtr s, std::string document_id) {
  // Stands only until replace_locked answers. Sharing the upload's lock means a replacement asked
  // for during an upload waits until its last file is done.
  ReplaceOutcome outcome = ReplaceOutcome::Failed;
  {
    auto locking = s->upload_lock.lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    auto replacing = replace_locked(s, std::move(document_id));
    outcome = co_await std::move(replacing);
  }
  co_return outcome;
}

Async<Json> list_on(SharedPtr s) {
  Json out = state_only("unavailable");
  const auto organization_id = s->organization.organization_id();
  if (organization_id) {
    rest::Segments route{"organizations", *organization_id, "documents"};
    auto sending = s->organization.send(std::string("GET"), std::move(route));
    auto answer = co_await std::move(sending);
    if (answer && answer->status == 200) {
      auto body = rest::read_json(*answer, read_list);
      // The answer belongs to the organization it was asked for.
      if (body && s->organization.organization_id() == organization_id) {
        Json shown = Json::array();
        // One entry that fails its checks turns the whole answer into "unavailable", so the page
        // never shows a list with silent gaps.
        bool all = true;
        for (const auto& d : *body) {
          auto one = d.shown();
          if (!one) {
            all = false;
            break;
          }
          shown.push_back(std::move(*one));
        }
        if (all) {
          out = state_only("listed");
          out["documents"] = std::move(shown);
        }
      }
    }
  }
  co_return out;
}

Async<Json> folders_on(SharedPtr s) {
  Json out = state_only("unavailable");
  const auto organization_id = s->organization.organization_id();
  if (organization_id) {
    rest::Segments route{"organizations", *organization_id, "folders"};
    auto sending = s->organization.send(std::string("GET"), std::move(route));
    auto answer = co_await std::move(sending);
    if (answer && answer->status == 200) {
      auto body = rest::read_json(*answer, read_folder_list);
      // The current organization is compared again after the await: if it changed meanwhile, the
      // folders belong to the earlier one and the page gets "unavailable".
      if (body && s->organization.organization_id() == organization_id) {
        Json shown = Json::array();
        bool all = true;
        for (const auto& f : *body) {
          if (!f.passes()) {
            all = false;
            break;
          }
          shown.push_back(f.to_json());
        }
        if (all) {
          out = state_only("listed");
          out["folders"] = std::move(shown);
        }
      }
    }
  }
  co_return out;
}

// Does not go through manage(), because the answer's body is needed: the page gets the id and name
// the service returned and not the name it asked for.
Async<Json> create_folder_on(SharedPtr s, std::string name) {
  Json out = state_only("failed");
  const auto organization_id = s->organization.organization_id();
  if (organization_id) {
    nlohmann::json body;
    body["name"] = name;
    rest::Segments route{"organizations", *organization_id, "folders"};
    auto sending = s->organization.send(std::string("POST"), std::move(route), std::move(body));
    auto answer = co_await std::move(sending);
    if (answer && answer->status == 201) {
      auto folder = rest::read_json(*answer, read_folder);
      if (folder && folder->passes()) {
        out = state_only("created");
        out["folder"] = folder->to_json();
      }
    } else if (answer && answer->status == 409) {
      out = state_only("same_name");
    }
  }
  co_return out;
}

Async<Json> rename_folder_on(SharedPtr s, std::optional<std::string> folder_id, std::string name) {
  Json out = state_only("failed");
  const auto organization_id = s->organization.organization_id();
  // A missing or malformed folder id gives "failed" without any request being made.
  if (folder_id && is_canonical_id(*folder_id) && organization_id) {
    nlohmann::json body;
    body["name"] = name;
    rest::Segments route{"organizations", *organization_id, "folders", *folder_id};
    auto managing = manage(s, "PUT", std::move(route), std::move(body), {200, "renamed", "refused", "same_name", "refused"});
    out = co_await std::move(managing);
  }
  co_return out;
}

Async<Json> delete_folder_on(SharedPtr s, std::optional<std::string> folder_id) {
  Json out = state_only("failed");
  const auto organization_id = s->organization.organization_id();
  if (folder_id && is_canonical_id(*folder_id) && organization_id) {
    rest::Segments route{"organizations", *organization_id, "folders", *folder_id};
    // The texts stand for success, 404, 409 and a refused request, in that order. Here a 409 tells
    // the page that the folder is not empty.
    auto managing = manage(s, "DELETE", std::move(route), std::nullopt, {204, "deleted", "refused", "not_empty", "refused"});
    out = co_await std::move(managing);
  }
  co_return out;
}

Async<Json> move_document_on(SharedPtr s, std::string document_id, std::optional<std::string> folder_id) {
  Json out = state_only("failed");
  const auto organization_id = s->organization.organization_id();
  if (is_canonical_id(document_id) && optional_id_passes(folder_id) && organization_id) {
    nlohmann::json body;
    // No folder is a valid target and goes out as null, while a malformed id has already failed
    // above.
    body["folder_id"] = folder_id ? nlohmann::json(*folder_id) : nlohmann::json(nullptr);
    rest::Segments route{"organizations", *organization_id, "documents", document_id, "folder"};
    auto managing = manage(s, "PUT", std::move(route), std::move(body), {204, "moved", "refused", "same_name", "refused"});
    out = co_await std::move(managing);
  }
  co_return out;
}

Async<Json> delete_document_on(SharedPtr s, std::string document_id) {
  Json out = state_only("failed");
  const auto organization_id = s->organization.organization_id();
  if (is_canonical_id(document_id) && organization_id) {
    rest::Segments route{"organizations", *organization_id, "documents", document_id};
    // A document the service no longer has is as good as deleted.
    auto managing = manage(s, "DELETE", std::move(route), std::nullopt, {204, "deleted", "deleted", "failed", "refused"});
    out = co_await std::move(managing);
  }
  co_return out;
}

Async<Json> readiness_on(SharedPtr s, std::optional<std::string> folder_id) {
  Json out = state_only("unavailable");
  const auto organization_id = s->organization.organization_id();
  if (optional_id_passes(folder_id) && organization_id) {
    url::Pairs query;
    // The folder goes into the query string and only when given; without one the request has no
    // query at all.
    if (folder_id) query.emplace_back("folder_id", *folder_id);
    rest::Segments route{"organizations", *organization_id, "readiness"};
    auto sending = s->organization.send_with_query(std::string("GET"), std::move(route), std::move(query));
    auto answer = co_await std::move(sending);
    if (answer && answer->status == 200) {
      auto body = rest::read_json(*answer, read_readiness);
      if (body && s->organization.organization_id() == organization_id) {
        out = state_only("counted");
        out["indexed_documents"] = body->indexed;
        out["indexing_documents"] = body->indexing;
      }
    }
  }
  co_return out;
}

}  // namespace

// The public methods hand shared_ and their arguments by value to free coroutines. The coroutine
// frame owns these copies, so a running request outlives the controller object it was started
// from.
Async<UploadReport> DocumentsController::upload_dropped(std::optional<std::string> folder_id) const { return upload_dropped_on(shared_, std::move(folder_id)); }
Async<ReplaceOutcome> DocumentsController::replace(std::string document_id) const { return replace_on(shared_, std::move(document_id)); }
Async<Json> DocumentsController::list() const { return list_on(shared_); }
Async<Json> DocumentsController::folders() const { return folders_on(shared_); }
Async<Json> DocumentsController::create_folder(std::string name) const { return create_folder_on(shared_, std::move(name)); }
Async<Json> DocumentsController::rename_folder(std::optional<std::string> folder_id, std::string name) const { return rename_folder_on(shared_, std::move(folder_id), std::move(name)); }
Async<Json> DocumentsController::delete_folder(std::optional<std::string> folder_id) const { return delete_folder_on(shared_, std::move(folder_id)); }
Async<Json> DocumentsController::move_document(std::string document_id, std::optional<std::string> folder_id) const { return move_document_on(shared_, std::move(document_id), std::move(folder_id)); }
Async<Json> DocumentsController::delete_document(std::string document_id) const { return delete_document_on(shared_, std::move(document_id)); }
Async<Json> DocumentsController::readiness(std::optional<std::string> folder_id) const { return readiness_on(shared_, std::move(folder_id)); }

void on_documents_dropped(framework::App& app, std::vector<std::string> paths) {
  auto slot = app.managed().state<CoreSlot>();
  if (!slot) return;
  auto core = slot->now();
  if (!core) return;
  const auto n = static_cast<std::uint64_t>(paths.size());
  std::vector<std::filesystem::path> dropped(paths.begin(), paths.end());
  // The paths are stored before the event goes out, so an upload started in answer to it finds
  // them. The event carries only the number of files; the paths themselves are not sent to the
  // page.
  core->documents.drop_paths(std::move(dropped));
  framework::Json payload;
  payload["files"] = n;
  (void)app.emit_to("opening", "core:documents-dropped", payload);
}

}  // namespace tesk
