// The private PulseAudio daemon as the suites written before testkit's
// PulseDaemon use it: besides the client variables it points this process's
// HOME, XDG_RUNTIME_DIR and PulseAudio folders at the daemon's own folder and
// drops the session bus address, so that children started with the process's
// environment live there too. New suites use testkit/pulse_daemon.hpp.
#pragma once

#include <cstdlib>

#include "testkit/pulse_daemon.hpp"

namespace tesk::pulse::testing {

using testkit::shell;
using Child = testkit::Player;

class Daemon : public testkit::PulseDaemon {
 public:
  Daemon() {
    if (!ready()) return;
    ::setenv("HOME", (dir() / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir() / "runtime").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (dir() / "runtime").c_str(), 1);
    ::setenv("PULSE_STATE_PATH", (dir() / "state").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
};

}  // namespace tesk::pulse::testing
