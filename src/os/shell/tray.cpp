#include "os/shell/tray.h"

#include <set>

#include "core/utf8.h"

namespace vedur::os::shell {

Status validate_tray_spec(const TraySpec& spec) {
  if (spec.id.empty()) return Err("tray icon id is empty");
  std::set<std::string_view> ids;
  for (const TrayMenuEntry& entry : spec.menu) {
    if (entry.kind != TrayMenuEntry::Kind::Item) continue;
    if (entry.id.empty()) return Errf("tray menu item \"{}\" has no id", entry.label);
    if (!core::valid_utf8(entry.label)) {
      return Errf("tray menu label of \"{}\" is not valid UTF-8", entry.id);
    }
    if (!ids.insert(entry.id).second) return Errf("tray menu id \"{}\" is used twice", entry.id);
  }
  if (!spec.secondary_activate_item.empty() && !ids.contains(spec.secondary_activate_item)) {
    return Errf("tray secondary activation names no menu item (\"{}\")",
                spec.secondary_activate_item);
  }
  if (spec.icon && !spec.icon->well_formed()) {
    return Errf("tray icon image is malformed ({}x{}, {} bytes)", spec.icon->width,
                spec.icon->height, spec.icon->rgba.size());
  }
  return Ok();
}

}  // namespace vedur::os::shell
