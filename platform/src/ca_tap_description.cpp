/*
 * Sets a tap description's mode and process list, and makes random UUID text.
 */
#include "platform/src/ca_tap_description.hpp"

#include <sys/random.h>

#include <array>
#include <cstdio>

namespace tesk::coreaudio {

// Sets mode and list together, whereas setProcesses changes the list alone and leaves
// initialised() as it was.
void CATapDescription::initMonoMixdownOfProcesses(NSNumberArray processes) {
  mode_ = Mode::MonoMixdown;
  processes_ = std::move(processes);
  initialised_ = true;
}

void CATapDescription::initMonoGlobalTapButExcludeProcesses(NSNumberArray processes) {
  mode_ = Mode::MonoGlobalExcluding;
  processes_ = std::move(processes);
  initialised_ = true;
}

std::string NSUUIDString() {
  std::array<unsigned char, 16> b{};
  if (getentropy(b.data(), b.size()) != 0) {
    // getentropy only fails for sizes above 256 bytes; keep a unique value anyway.
    static std::uint64_t counter = 0;
    ++counter;
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(counter >> (8 * i));
  }
  // Keeps the low four bits and sets the high four: 0x3A becomes 0x4A.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // Sets the top two bits to 10: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 1
  // 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace tesk::coreaudio
