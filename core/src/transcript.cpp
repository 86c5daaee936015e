/*
 * Fetches a session's transcript, asks where to save it and writes the file. The order matters:
 * the answer is checked first, so the dialog opens only when there is a whole body to save. The
 * dialog's suggested name comes from the Content-Disposition header if it has one strict form,
 * else it is the default name. A one-slot channel turns the dialog's callback into something a
 * coroutine can await, and the outer coroutine logs the final state in one place.
 */
#include "core/src/transcript.hpp"

#include <memory>
#include <mutex>
#include <system_error>

#include "base/src/channel.hpp"
#include "base/src/durable_file.hpp"
#include "base/src/log.hpp"
#include "core/src/app_log.hpp"
#include "core/src/history.hpp"

namespace tesk::transcript {

std::string_view to_text(TranscriptDownload state) {
  switch (state) {
    case TranscriptDownload::Saved: return "saved";
    case TranscriptDownload::Cancelled: return "cancelled";
    case TranscriptDownload::Off: return "off";
    case TranscriptDownload::Gone: return "gone";
    // Leaves the switch to share the last return with values outside the enumeration. Without a
    // default label the compiler can warn when a new state is not handled.
    case TranscriptDownload::Failed: break;
  }
  return "failed";
}

nlohmann::ordered_json to_json(TranscriptDownload state) { return {{"state", std::string(to_text(state))}}; }

namespace {

// A fixed ASCII set, unlike `std::isspace`, which follows the locale and is undefined for negative
// char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_filename_key(std::string_view key) {
  constexpr std::string_view name = "filename";
  // The whole key must match, in either letter case: "FileName" passes, while "filename*" with its
  // nine characters does not.
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// "transcricao-", then one or more of [a-z0-9-], then ".txt", nothing else.
bool has_transcript_form(std::string_view value) {
  constexpr std::string_view head = "transcricao-", tail = ".txt";
  // The head has 12 characters and the tail 4, so a value of 16 has nothing between them and is
  // refused; "transcricao-1.txt" with 17 is the shortest that can pass.
  if (value.size() <= head.size() + tail.size()) return false;
  if (!value.starts_with(head) || !value.ends_with(tail)) return false;
  // The middle admits no slash and no dot, so the name can hold neither a folder nor a second
  // extension.
  for (char c : value.substr(head.size(), value.size() - head.size() - tail.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// A header value the name may be taken from: visible ASCII, spaces and tabs.
bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

// Writes `bytes` as the whole content of `path`, through a side file in the
// same folder, so that a file replaced there stays whole when the write fails;
// the error when it did not. The new file has the mode of a document the user
// saved (what the umask leaves of 0666).
std::error_code write_whole(const std::filesystem::path& path, const std::string& bytes) {
  // For "transcricao-1.txt" the side file's name begins with ".transcricao-1.txt.part-", so it is
  // hidden and tells which file it belongs to.
  const DurableWriteOptions options{.mode = 0666, .side_prefix = "." + path.filename().string() + ".part-"};
  auto written = replace_file_durably(path, bytes, options);
  return written ? std::error_code{} : written.error().code;
}

TranscriptDownload logged(TranscriptDownload state) {
  log::info(log_target, "transcript download: " + std::string(to_text(state)));
  return state;
}

// `location` is only referred to, so it must outlive this coroutine, including the time the dialog
// stays open.
Async<TranscriptDownload> fetch_and_save_unlogged(OrganizationController organization, SaveLocation& location,
                                                  std::string session_id) {
  // Checked before the id becomes a segment of the request's route.
  if (!history::is_session_id(session_id)) co_return TranscriptDownload::Failed;
  const std::optional<std::string> organization_id = organization.organization_id();
  if (!organization_id) co_return TranscriptDownload::Failed;
  rest::Segments route{"organizations", *organization_id, "sessions", session_id, "transcript"};
  auto sending = organization.send_raw(std::string("GET"), std::move(route), std::string(),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(request_timeout));
  rest::Sent sent = co_await std::move(sending);
  if (!sent) {
    const RequestError& error = sent.error();
    // Only a refusal with exactly this reason means Off; other request errors count as Failed.
    const bool off = error.kind == RequestError::Kind::Refused &&
                     error.reason == contract::RefusalReason::TranscriptDownloadOff;
    co_return off ? TranscriptDownload::Off : TranscriptDownload::Failed;
  }
  if (sent->status == 404) co_return TranscriptDownload::Gone;
  if (sent->status != 200) {
    log::warn(log_target, "transcript download: answered with " + std::to_string(sent->status));
    co_return TranscriptDownload::Failed;
  }
  std::optional<std::string_view> disposition = sent->header("content-disposition");
  // A header with other bytes is treated as missing, which leads to the default name.
  if (disposition && !is_visible_ascii(*disposition)) disposition.reset();
  std::string name = suggested_file_name(disposition);
  // An incomplete body ends here, before the person is asked for a place to save it.
  if (sent->broke_off) co_return TranscriptDownload::Failed;
  auto choosing = chosen_path(location, std::move(name));
  const std::optional<std::filesystem::path> path = co_await std::move(choosing);
  // Also the result when the dialog goes away without ever answering.
  if (!path) co_return TranscriptDownload::Cancelled;
  // Shared, so that copying the job does not copy the transcript's text.
  auto body = std::make_shared<std::string>(std::move(sent->body));
  auto write = [path = *path, body] { return write_whole(path, *body); };
  // Two levels: nothing means the job threw, a zero code means the file was written, and another
  // code is the write's error.
  std::optional<std::error_code> written;
  try {
    auto writing = blocking(std::move(write));
    written = co_await std::move(writing);
  } catch (const std::exception&) {
    written.reset();
  }
  if (!written) co_return TranscriptDownload::Failed;
  if (*written) {
    log::warn(log_target, "transcript download: not written: " + app_log::io_error_kind(*written));
    co_return TranscriptDownload::Failed;
  }
  co_return TranscriptDownload::Saved;
}

}  // namespace

std::string suggested_file_name(std::optional<std::string_view> content_disposition) {
  const std::string fallback(default_file_name);
  if (!content_disposition) return fallback;
  std::string_view rest = *content_disposition;
  // Looks at one ';' part per round. With `attachment; filename="transcricao-a1.txt"` the first
  // part has no '=' and is passed over; the second has the key, loses its quotes and gives
  // transcricao-a1.txt.
  for (;;) {
    const std::size_t semicolon = rest.find(';');
    // Quotes are not considered when splitting: a quoted value with a ';' inside is cut there,
    // fails the form check and gives the default name.
    const std::string_view part = rest.substr(0, semicolon);
    const std::size_t equals = part.find('=');
    if (equals != std::string_view::npos && is_filename_key(trimmed(part.substr(0, equals)))) {
      std::string_view value = trimmed(part.substr(equals + 1));
      if (value.starts_with('"')) {
        // A lone quote is both the first and the last character, and the size minus 2 below would
        // wrap around.
        if (value.size() == 1) return fallback;
        if (value.ends_with('"')) value = value.substr(1, value.size() - 2);
      }
      // The first "filename" key decides; a later one is not tried when this value has the wrong
      // form.
      return has_transcript_form(value) ? std::string(value) : fallback;
    }
    if (semicolon == std::string_view::npos) return fallback;
    rest.remove_prefix(semicolon + 1);
  }
}

framework::SaveDialogOptions dialog_options(std::string window, std::string suggested_name) {
  framework::SaveDialogOptions options;
  options.title = "Salvar transcrição";
  options.default_name = std::move(suggested_name);
  options.filters = {{"Documento de texto (*.txt)", {"*.txt"}}};
  options.parent = std::move(window);
  return options;
}

void SaveDialog::choose(std::string suggested_name, Chosen chosen) {
  app_->save_dialog(dialog_options(window_, std::move(suggested_name)), std::move(chosen));
}

Async<std::optional<std::filesystem::path>> chosen_path(SaveLocation& location, std::string suggested_name) {
  using Path = std::optional<std::filesystem::path>;
  // One slot is enough, as at most one answer is sent, and `try_send` then has no need to wait.
  auto ends = channel<Path>(1);
  ChannelReceiver<Path> receiver = std::move(ends.second);
  // The callback owns the only sender: once it has answered, or is dropped
  // without answering, the receiver sees the end.
  SaveLocation::Chosen chosen = [held = std::make_shared<std::optional<ChannelSender<Path>>>(std::move(ends.first)),
                                 mutex = std::make_shared<std::mutex>()](std::optional<std::filesystem::path> path) {
    // Copies of the callback share the sender and this mutex. Whichever call comes first sends;
    // later ones find the sender gone and do nothing.
    std::lock_guard lock(*mutex);
    if (!*held) return;
    (void)(*held)->try_send(std::move(path));
    held->reset();
  };
  // The answer may come even before this returns; the slot then keeps it until `recv` asks.
  location.choose(std::move(suggested_name), std::move(chosen));
  chosen = nullptr;  // no copy of the sender stays here
  auto receiving = receiver.recv();
  // The outer level is empty when the channel ended without an answer, the inner one when the
  // answer held no path. Both come out as nothing.
  std::optional<std::optional<std::filesystem::path>> answer = co_await std::move(receiving);
  std::optional<std::filesystem::path> out;
  if (answer) out = std::move(*answer);
  co_return out;
}

Async<TranscriptDownload> fetch_and_save(OrganizationController organization, SaveLocation& location,
                                         std::string session_id) {
  auto working = fetch_and_save_unlogged(std::move(organization), location, std::move(session_id));
  const TranscriptDownload state = co_await std::move(working);
  co_return logged(state);
}

}  // namespace tesk::transcript
