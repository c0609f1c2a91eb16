// The program entry: parses the command line, runs the selected command's
// driver and turns its outcome into the exit status (0 success, 1 error
// report, 2 usage error).
#pragma once

namespace zu::cli {

int run(int argc, char** argv);

}  // namespace zu::cli
