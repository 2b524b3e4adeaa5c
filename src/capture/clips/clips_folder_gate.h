#pragma once
// Where clip saves and clips folder moves meet. A save names its finished clip in the folder in
// force while it holds the gate; a move notes, from before it lists the clips it moves, every clip
// saved into its old folder, takes those along before the setting names the new folder, and
// writes the setting while it holds the gate. So a clip answered as saved ends either before that
// write (and goes along with the move) or after it (in the new folder), and a save waits at most
// for the setting's write, never for the move itself.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vedur::capture::clips {

// A folder's identity on its file system.
struct FolderIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// A clip saved into the folder a move is leaving, after the move began.
struct SavedDuringMove {
  std::string game;  // the game folder's name
  std::string clip;  // the clip's name in it
};

class ClipsFolderGate {
 public:
  using Held = std::unique_lock<std::mutex>;

  // The program's gate.
  static ClipsFolderGate& global();

  Held hold() { return Held(mutex_); }

  // The rest is called holding the gate.
  // A move from the folder `from` begins: the clips saved into it from now on are noted.
  void begin_move(const Held& held, FolderIdentity from);
  // The move has ended (finished or undone): nothing more is noted, what was noted is dropped.
  void end_move(const Held& held);
  // A save has named `clip` in its game folder `game` of the clips folder `dir`.
  void saved(const Held& held, FolderIdentity dir, std::string game, std::string clip);
  // The clips noted since the move began or since the last call.
  std::vector<SavedDuringMove> take_saved(const Held& held);

 private:
  std::mutex mutex_;
  std::optional<FolderIdentity> moving_from_;
  std::vector<SavedDuringMove> saved_;
};

}  // namespace vedur::capture::clips
