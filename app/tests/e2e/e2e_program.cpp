// The program of the kill: one run of the composed program in a process of
// its own, so that the test can end it with SIGKILL and start it again.
//
//   e2e_program ORIGIN CA_FILE ROOT first   signs in, starts the session, runs until killed
//   e2e_program ORIGIN CA_FILE ROOT again   signs in from the keychain, asks for the
//                                           interrupted session, resumes it, and ends it
//                                           once the file ROOT/end exists
//
// Each step prints one line: "started", "offer", "resume" or "ended" and the
// command's answer, or "error" and why.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/src/pulse_hal.hpp"
#include "program.hpp"

namespace {

void say(const std::string& step, const std::string& what) { std::printf("%s %s\n", step.c_str(), what.c_str()); }

std::string answer_text(const std::expected<tesk::e2e::Json, std::string>& answer) {
  return answer ? answer->dump() : "error: " + answer.error();
}

int run(const tesk::e2e::Service& service, const std::filesystem::path& root, const std::string& mode) {
  using namespace tesk::e2e;
  Composed program(service, root);
  if (!program.started) {
    say("error", program.started.error());
    return 1;
  }
  if (auto signed_in = program.sign_in_and_choose(); !signed_in) {
    say("error", signed_in.error());
    return 1;
  }
  if (mode == "first") {
    say("started", answer_text(program.start("start_session")));
    // Until the test kills it.
    for (;;) program.app->pump_until([] { return false; }, std::chrono::hours(1));
  }
  say("offer", answer_text(program.call("opening", "interrupted_session")));
  say("resume", answer_text(program.start("resume_session")));
  program.app->pump_until([&] { return std::filesystem::exists(root / "end"); }, std::chrono::minutes(10));
  say("ended", answer_text(program.call("session", "end_session")));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 5) {
    say("error", "usage: e2e_program ORIGIN CA_FILE ROOT first|again");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  const tesk::e2e::Service service{argv[1], pem.str(), argv[2]};
  std::string why;
  auto hal = tesk::pulse::PulseHal::connect(std::chrono::seconds(10), &why, "Tesk e2e program");
  if (!hal) {
    say("error", "no sound server: " + why);
    return 1;
  }
  tesk::coreaudio::install_hal_backend(hal.get());
  const int code = run(service, argv[3], argv[4]);
  tesk::coreaudio::install_hal_backend(nullptr);
  return code;
}
