// Another X client that holds a key combination, as another program would.
#pragma once

#include <memory>

namespace tesk::testing_x11 {

class OtherClient {
 public:
  // Grabs Control + F7 on its own connection to the display.
  OtherClient();
  ~OtherClient();
  bool holds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesk::testing_x11
