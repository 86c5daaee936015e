// The transcript of a past session as a text file: fetched from the service,
// offered under a proposed name in a save dialog, written where the person
// chose.
//
//   transcript::SaveDialog dialog(app, "session");
//   auto state = co_await transcript::fetch_and_save(organization, dialog, session_id);
//   // "saved", "cancelled", "off", "gone" or "failed"
//
// Each call stands alone and keeps nothing once it answers. Log lines go to
// the target "tesk_lib::transcript".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/src/runtime.hpp"
#include "core/src/organization.hpp"
#include "framework/framework.hpp"

namespace tesk::transcript {

inline constexpr std::string_view log_target = "tesk_lib::transcript";
inline constexpr std::string_view default_file_name = "transcricao.txt";
inline constexpr std::chrono::seconds request_timeout{60};

enum class TranscriptDownload { Saved, Cancelled, Off, Gone, Failed };
// "saved", "cancelled", "off", "gone", "failed"
std::string_view to_text(TranscriptDownload state);
// {"state": the text}
nlohmann::ordered_json to_json(TranscriptDownload state);

// The name the save dialog proposes, from the answer's Content-Disposition
// header: only "transcricao-" + [a-z0-9-]+ + ".txt" is kept from the service,
// anything else (a folder part, control characters, another form) gives
// "transcricao.txt".
std::string suggested_file_name(std::optional<std::string_view> content_disposition);

// Where to save: shows the person a way to choose and calls `chosen` exactly
// once with the path, or with nothing when they cancel.
class SaveLocation {
 public:
  using Chosen = std::function<void(std::optional<std::filesystem::path>)>;
  virtual ~SaveLocation() = default;
  virtual void choose(std::string suggested_name, Chosen chosen) = 0;
};

// The desktop's save location: the framework's save dialog over the calling
// window, the name preset, one filter for text documents.
class SaveDialog final : public SaveLocation {
 public:
  SaveDialog(framework::App* app, std::string window) : app_(app), window_(std::move(window)) {}
  void choose(std::string suggested_name, Chosen chosen) override;

 private:
  framework::App* app_;
  std::string window_;
};

// The options SaveDialog hands the framework.
framework::SaveDialogOptions dialog_options(std::string window, std::string suggested_name);

// Asks `location` and waits for its answer; a callback dropped without being
// called counts as a cancel.
Async<std::optional<std::filesystem::path>> chosen_path(SaveLocation& location, std::string suggested_name);

// The command's work once the window and the Core are known.
Async<TranscriptDownload> fetch_and_save(OrganizationController organization, SaveLocation& location,
                                         std::string session_id);

}  // namespace tesk::transcript
