#pragma once
// Asking the real program to exit the two ways a user does: a termination signal, or the page's
// quit_now; and what the program says when its exit gave up waiting for a thread.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "vedur_process.h"

namespace vedur::testing {

inline void request_exit(VedurProcess& program, ControlClient& client, bool by_signal) {
  if (by_signal) {
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  } else {
    client.send("quit_now");
  }
}

// The log line of an exit that stopped waiting for threads still running.
inline constexpr const char* kExitGaveUpOnThreads = "the exit stopped waiting for threads still running";

}  // namespace vedur::testing
