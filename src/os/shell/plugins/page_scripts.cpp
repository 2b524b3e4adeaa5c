#include "os/shell/plugins/page_scripts.h"

#include "os/shell/plugins/dialog.h"
#include "os/shell/plugins/opener.h"

namespace vedur::os::shell::plugins {

std::vector<std::string_view> facility_page_scripts() { return {opener_page_script(), dialog_page_script()}; }

}  // namespace vedur::os::shell::plugins
