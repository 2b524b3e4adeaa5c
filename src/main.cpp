#include "shell/run.h"

int main(int argc, char** argv) { return vedur::shell::run(argc, argv); }
