// Running one external program to completion, as the ISO target runs its
// image tools.
#pragma once

#include <string>
#include <vector>

namespace zu {

// Runs argv[0], found through PATH (the C library's default search path when
// PATH is unset), with the arguments argv[1..], sharing this process's
// standard streams, and waits for it. True only when it started and exited
// with status 0; a program that cannot be started, fails or is killed gives
// false without any message. SIGPIPE is reset to its default disposition in
// the child, whatever this process does with it.
bool run_program(const std::vector<std::string>& argv);

}  // namespace zu
