#include "capture/clips/clips_folder_gate.h"

#include <utility>

namespace vedur::capture::clips {

ClipsFolderGate& ClipsFolderGate::global() {
  static ClipsFolderGate* gate = new ClipsFolderGate;
  return *gate;
}

void ClipsFolderGate::begin_move(const Held&, FolderIdentity from) {
  moving_from_ = from;
  saved_.clear();
}

void ClipsFolderGate::end_move(const Held&) {
  moving_from_.reset();
  saved_.clear();
}

void ClipsFolderGate::saved(const Held&, FolderIdentity dir, std::string game, std::string clip) {
  if (moving_from_ && *moving_from_ == dir) saved_.push_back({std::move(game), std::move(clip)});
}

std::vector<SavedDuringMove> ClipsFolderGate::take_saved(const Held&) { return std::exchange(saved_, {}); }

}  // namespace vedur::capture::clips
