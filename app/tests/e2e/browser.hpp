// The desktop's https handler for the tests through the real windows: a
// script that follows the sign-in page with curl once the test lets it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tesk::e2e {

namespace fs = std::filesystem;

inline fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  return v ? fs::path(v) : fs::path();
}

// The https handler of this desktop: a script that hands the address to curl
// once the file "browser-go" exists in `root`.
inline void install_browser(const fs::path& root, const fs::path& ca_file) {
  const fs::path script = root / "browser.sh";
  // It waits for the file "browser-go": the user is still looking at the gate.
  std::ofstream(script) << "#!/bin/sh\nwhile [ ! -e '" << (root / "browser-go").string()
                        << "' ]; do sleep 0.1; done\ncurl -s -S -L --max-redirs 2 --max-time 60 --cacert '"
                        << ca_file.string() << "' \"$1\" >>'" << (root / "browser.out").string() << "' 2>&1\n";
  fs::permissions(script, fs::perms::owner_all);
  const fs::path applications = env_path("XDG_DATA_HOME") / "applications";
  fs::create_directories(applications);
  std::ofstream(applications / "tesk-e2e-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Browser of the test\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
  fs::create_directories(env_path("XDG_CONFIG_HOME"));
  std::ofstream(env_path("XDG_CONFIG_HOME") / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=tesk-e2e-browser.desktop\n";
}

}  // namespace tesk::e2e
