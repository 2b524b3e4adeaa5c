#pragma once

namespace vedur::shell {

// The program: returns the process exit code.
int run(int argc, char** argv);

}  // namespace vedur::shell
