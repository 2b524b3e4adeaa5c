#pragma once
// The exit's instants (ExitDeadline) are part of its sequence: see exit_sequence.h.

#include "os/shell/exit_sequence.h"
