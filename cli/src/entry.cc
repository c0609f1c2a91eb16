#include "entry.h"

#include <cstdio>

namespace zu::cli {

int run(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("Error: not implemented\n", stderr);
  return 1;
}

}  // namespace zu::cli
