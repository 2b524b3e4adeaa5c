#pragma once
// The process-wide AV1 latch: once an AV1 encoder has failed a share, the codec choice answers
// H.264 for the rest of the process. Set by encoder creation, by the share's failure handling and
// by its encode step; read by the codec probe. Never cleared.

namespace vedur::capture::encode {

// True once the latch has been set.
bool av1_latched();
// Sets the latch (idempotent).
void latch_av1();
// For tests only: clears the latch, which the program never does.
void clear_av1_latch_for_tests();

}  // namespace vedur::capture::encode
