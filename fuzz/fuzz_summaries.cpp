// The summaries, the history and the transcript's name. The first byte picks:
// - the summary body: an answer read has a result exactly where its state
//   has one, the missing half where it is partial, and writes to the window's
//   JSON;
// - the history body: every session read is one the window's form writes and
//   reads back the same, and that passes the window's line rules;
// - a history line sent back by the window: one read and passing the rules
//   writes back to the same line;
// - the Content-Disposition of a transcript: the name proposed is the fixed
//   one or "transcricao-" + [a-z0-9-]+ + ".txt", never a folder part.
#include "base/src/json.hpp"
#include "core/src/history.hpp"
#include "core/src/session_end.hpp"
#include "core/src/transcript.hpp"
#include "fuzz/harness.hpp"

namespace {

using namespace tesk;

void summary(std::string_view text) {
  auto read = session_end::read_body(text);
  if (!read) return;
  using S = session_end::SessionEnd::State;
  const bool with_result = read->state == S::Ready || read->state == S::Partial;
  if (with_result) fuzz::check(read->result.has_value(), "a ready or partial summary has a result");
  if (read->state == S::Unavailable) fuzz::check(!read->result && !read->missing_half, "an unavailable summary is empty");
  if (read->state == S::Partial) fuzz::check(read->missing_half.has_value(), "a partial summary names its missing half");
  if (read->state == S::Ready) fuzz::check(!read->missing_half, "a ready summary misses nothing");
  (void)read->to_json().dump();  // throws on text that is not UTF-8
}

void history_body(std::string_view text) {
  auto read = history::read_body(text);
  if (!read) return;
  for (const auto& session : *read) {
    const auto line = session.to_json();
    auto back = history::read_line(nlohmann::json::parse(line.dump()));
    fuzz::check(back && *back == session, "a session read writes and reads back in the window's form");
    fuzz::check(!history::check_line(session), "a session read passes the window's line rules");
  }
}

void history_line(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return;
  auto read = history::read_line(*parsed);
  if (!read || history::check_line(*read)) return;
  auto back = history::read_line(nlohmann::json::parse(read->to_json().dump()));
  fuzz::check(back && *back == *read, "a line read writes back to the same line");
}

void transcript_name(std::string_view text) {
  const auto name = transcript::suggested_file_name(text);
  if (name == "transcricao.txt") return;
  constexpr std::string_view head = "transcricao-", tail = ".txt";
  fuzz::check(name.size() > head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail),
              "a proposed name has the transcript's form");
  for (char c : std::string_view(name).substr(head.size(), name.size() - head.size() - tail.size())) {
    fuzz::check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', "a proposed name has no other character");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: summary(text); break;
    case 1: history_body(text); break;
    case 2: history_line(text); break;
    case 3: transcript_name(text); break;
  }
  return 0;
}
