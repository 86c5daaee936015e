// The opener of the system's sound settings: an opener and, when this build
// names one, the page to open (an address and the application that opens it).
#pragma once

#include <optional>
#include <string>

#include "core/src/opener.hpp"
#include "core/src/organization.hpp"

namespace tesk {

struct SoundSettingsPage {
  std::string address;
  std::string application;
};

struct SoundSettings {
  OpenerHandle opener;
  std::optional<SoundSettingsPage> page;

  // Opens the page with its application; "not_opened" when the opener fails,
  // and without calling the opener when there is no page.
  PageOpening open() const {
    if (!page || !opener) return PageOpening::NotOpened;
    return opener->open_with(page->address, page->application) ? PageOpening::Opened : PageOpening::NotOpened;
  }
};

}  // namespace tesk
