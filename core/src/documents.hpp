// The organization's documents and folders: what lies between a drop on the
// "opening" window and the upload (the last drop's paths, the files parked
// after a same-name answer, the lock that lets one upload or replacement run
// at a time), the upload and the replacement themselves, and the listing and
// management commands of the documents page.
//
//   DocumentsController documents(organization);
//   documents.drop_paths({"/home/a/report.pdf"});            // the drop hook
//   auto report = co_await documents.upload_dropped(std::nullopt);
//   auto list = co_await documents.list();                  // {"state":"listed",...}
//
// Every document and folder id that goes to the service, or comes from it and
// is used again, passes the canonical id check first. Nothing here writes log
// lines; every failure ends in a count or an answer value.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/src/runtime.hpp"
#include "core/src/organization.hpp"

namespace tesk {

namespace framework {
class App;
}

namespace documents {

using Json = nlohmann::ordered_json;

// 36 bytes, hyphens at 8, 13, 18 and 23, ASCII hexadecimal digits of either
// case elsewhere. The case stays as received.
bool is_canonical_id(std::string_view text);

struct DocumentUploader {
  std::optional<std::string> name;
  bool own = false;
  friend bool operator==(const DocumentUploader&, const DocumentUploader&) = default;
  Json to_json() const;
};

// A same-name conflict: an existing document has the dropped file's name.
struct SameName {
  std::string document_id;
  std::string file_name;  // the dropped file's own name
  std::string uploaded_at;
  DocumentUploader uploaded_by;
  bool manageable = false;
  friend bool operator==(const SameName&, const SameName&) = default;
  // {"document_id","file_name","uploaded_at","uploaded_by","manageable"}
  Json to_json() const;
};

// A dropped file parked after a same-name answer, keyed by the existing id.
struct Waiting {
  std::string organization_id;
  std::filesystem::path path;
  SameName entry;
};

struct Probed {
  enum class Kind { File, NotAFile, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string name;         // File: the final component, UTF-8
  std::uint64_t size = 0;   // File: bytes, from the metadata
};

// Blocking: reads the metadata (following links), never the content. Run it
// on the blocking pool.
Probed probe(const std::filesystem::path& path);

struct UploadReport {
  std::uint32_t sent = 0, failed = 0, skipped = 0;
  std::vector<SameName> same_name;
  // {"state":"sent","sent":n,"failed":n,"skipped":n,"same_name":[...]}
  Json to_json() const;
};

enum class ReplaceOutcome { Sent, Failed, Refused };
std::string_view to_text(ReplaceOutcome outcome);

}  // namespace documents

class DocumentsController {
 public:
  // Over an organization controller that is never ready (tests' bare Core).
  DocumentsController();
  explicit DocumentsController(OrganizationController organization);

  // The drop: replaces the whole list of dropped paths.
  void drop_paths(std::vector<std::filesystem::path> paths) const;
  // Parks a file, replacing any entry for the same existing document id.
  void keep_waiting(documents::Waiting waiting) const;
  // Removes and gives the first entry for the id (byte for byte).
  std::optional<documents::Waiting> take_waiting(std::string_view document_id) const;
  // Empties the dropped paths, then the parked files.
  void forget() const;

  // Looks for tests and the page's state.
  std::vector<std::filesystem::path> dropped_paths() const;
  std::vector<documents::Waiting> parked() const;
  bool upload_running() const;

  // upload_dropped_documents: the files of the last drop into the folder.
  Async<documents::UploadReport> upload_dropped(std::optional<std::string> folder_id) const;
  // document_replace: the parked file for this existing document.
  Async<documents::ReplaceOutcome> replace(std::string document_id) const;

  // The listing and management commands; each answers its record.
  Async<documents::Json> list() const;
  Async<documents::Json> folders() const;
  Async<documents::Json> create_folder(std::string name) const;
  Async<documents::Json> rename_folder(std::optional<std::string> folder_id, std::string name) const;
  Async<documents::Json> delete_folder(std::optional<std::string> folder_id) const;
  Async<documents::Json> move_document(std::string document_id, std::optional<std::string> folder_id) const;
  Async<documents::Json> delete_document(std::string document_id) const;
  Async<documents::Json> readiness(std::optional<std::string> folder_id) const;

  // The time-out of one attempt of a file's original bytes (300 s).
  void set_original_timeout(std::chrono::milliseconds timeout) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The window-event hook of a drop on "opening": the paths become the last
// drop and the window hears "core:documents-dropped" {"files": n}. Before the
// Core exists the drop is lost without a trace.
void on_documents_dropped(framework::App& app, std::vector<std::string> paths);

}  // namespace tesk
