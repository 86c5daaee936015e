// tesk-service-stand-in: the loopback service stand-in as a program of its
// own, for trying the program by hand (see the README).
//
//   tesk-service-stand-in [--port N] [--keep DIR] [--process NAME] [--quiet]
//
// --keep DIR keeps the test CA in DIR (ca.pem, ca-key.pem) so that a build
// configured with DIR/ca.pem as its trust anchor keeps trusting later runs;
// without it the CA lives only as long as the process, in a temporary folder.
// It prints its origin, the trust anchor's file and a configure line for a
// build against it, then serves until SIGINT or SIGTERM.
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "testkit/service_stand_in.hpp"

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool write_file(const std::filesystem::path& path, const std::string& text, std::filesystem::perms perms) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return false;
  std::error_code ec;
  std::filesystem::permissions(path, perms, ec);
  return !ec;
}

int usage() {
  std::cerr << "usage: tesk-service-stand-in [--port N] [--keep DIR] [--process NAME] [--quiet]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tesk::testkit::StandInOptions options;
  options.verbose = true;
  std::optional<std::filesystem::path> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      const long port = std::strtol(argv[++i], nullptr, 10);
      if (port <= 0 || port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--keep" && has_value) {
      keep = argv[++i];
    } else if (arg == "--process" && has_value) {
      options.process_name = argv[++i];
    } else if (arg == "--quiet") {
      options.verbose = false;
    } else {
      return usage();
    }
  }

  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::optional<tesk::testkit::TestCa> ca;
  std::filesystem::path anchor;
  std::optional<std::filesystem::path> run_folder;  // the CA of one run, removed at the end
  try {
    if (keep) {
      std::filesystem::create_directories(*keep);
      auto cert = read_file(*keep / "ca.pem");
      auto key = read_file(*keep / "ca-key.pem");
      if (cert && key) {
        ca.emplace(tesk::testkit::TestCa::from_pem(*cert, *key));
      } else {
        ca.emplace("Tesk Service Stand-in CA");
        if (!write_file(*keep / "ca-key.pem", ca->key_pem(), std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write) ||
            !write_file(*keep / "ca.pem", ca->pem(), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::others_read)) {
          std::cerr << "tesk-service-stand-in: the CA could not be kept in " << keep->string() << "\n";
          return 1;
        }
      }
      anchor = std::filesystem::absolute(*keep) / "ca.pem";
    } else {
      // A build needs the CA as a file: this run's lives in a folder of its own.
      ca.emplace("Tesk Service Stand-in CA");
      std::string pattern = (std::filesystem::temp_directory_path() / "tesk-stand-in-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) {
        std::cerr << "tesk-service-stand-in: no folder for the CA of this run\n";
        return 1;
      }
      run_folder = pattern;
      anchor = *run_folder / "ca.pem";
      if (!write_file(anchor, ca->pem(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read | std::filesystem::perms::others_read)) {
        std::cerr << "tesk-service-stand-in: the CA could not be written to " << anchor.string() << "\n";
        return 1;
      }
    }
    options.ca = &*ca;
    tesk::testkit::ServiceStandIn service(options);
    const std::string origin = service.origin();
    // The configure line works when pasted in the source folder: a second
    // build folder of its own, so that build/ keeps its settings.
    std::cout << "Tesk service stand-in on " << origin << "\n"
              << "trust anchor: " << anchor.string() << (keep ? "" : " (only while this runs; --keep DIR keeps it)")
              << "\n"
              << "organization \"" << options.organization_name << "\", call application \"" << options.app_name
              << "\" (process " << options.process_name << ")\n"
              << "a build for it: cmake -B build-local --preset default -DTESK_SIGN_IN_ORIGIN=" << origin
              << " -DTESK_IDENTITY_ORIGIN=" << origin << " -DTESK_TOKEN_ORIGIN=" << origin
              << " -DTESK_TRUST_ANCHORS_FILE=" << anchor.string() << " && cmake --build build-local -j 4 --target tesk"
              << " && build-local/app/tesk\n"
              << std::flush;
    int got = 0;
    sigwait(&signals, &got);
    std::cout << "tesk-service-stand-in: stopping" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "tesk-service-stand-in: " << e.what() << "\n";
    if (run_folder) std::filesystem::remove_all(*run_folder);
    return 1;
  }
  if (run_folder) std::filesystem::remove_all(*run_folder);
  return 0;
}
