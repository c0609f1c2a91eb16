// zu index: writes the JSON sidecar index of a tar file.
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "grammar.h"
#include "zu/file_util.h"
#include "zu/sidecar_index.h"

namespace zu::cli {

void run_command(Index cmd) {
  SidecarIndex index;
  {
    UniqueFd tar = open_named_input(cmd.tar);
    index = build_sidecar_index(tar.get());
  }
  std::filesystem::path out = cmd.output ? *cmd.output : default_index_path(cmd.tar);
  // A failed write never leaves a partial index behind, nor destroys an
  // older one; the new file gets the permissions of an ordinary new file.
  AtomicWriteOptions options;
  options.mode = 0666 & ~current_umask();
  naming_path(out, [&] { write_file_atomically(out, sidecar_index_json(index), options); });
  std::printf("Wrote index to %s\n", out.c_str());
}

}  // namespace zu::cli
