#pragma once
// The facilities' page scripts, in the facilities' order (the opener's link clicks, then the
// dialog's alert and confirm). A backend with a web engine runs each in every page after its
// IPC object is defined and before the page's own scripts; they use only that object.

#include <string_view>
#include <vector>

namespace vedur::os::shell::plugins {

std::vector<std::string_view> facility_page_scripts();

}  // namespace vedur::os::shell::plugins
