#pragma once
// The dialog facility: native message and file dialogs for the page, shown by the backend on
// the event-loop thread (the headless backend answers them from its script).
//
//   "plugin:dialog|message" {message, title?, kind?: "info"|"warning"|"error",
//                            buttons?: "ok"|"okCancel"|"yesNo"}
//       -> true when the dialog was accepted (Ok or Yes), false otherwise; answered when the
//          dialog closes.
//   "plugin:dialog|open" {title?, directory?, multiple?, defaultPath?,
//                         filters?: [{name, extensions: [...]}]}
//       -> null when cancelled; else the chosen path, or with "multiple" the list of paths.
//
// Its page script replaces the page's alert with a message dialog the page does not wait for,
// and its confirm with an ok/cancel dialog whose answer the page awaits (confirm answers a
// promise of true or false).

#include <string_view>

#include "os/shell/plugins/core_modules.h"

namespace vedur::os::shell::plugins {

class DialogPlugin final : public CoreModule {
 public:
  std::string_view name() const override { return "dialog"; }
  // A message of at most 16 KiB and a default path of at most kMaxPathBytes; the rest as every
  // facility's texts.
  std::span<const ArgBound> arg_bounds(std::string_view command) const override;
  bool command(std::string_view command, CommandRequest& request) override;
};

// The script a backend runs in every page before the page's own scripts.
std::string_view dialog_page_script();

}  // namespace vedur::os::shell::plugins
