// Writes the manual pages and shell completions of zu into a directory, as
// the build does after linking the grammar:
//   DIR/man1/zu.1, DIR/man1/zu-COMMAND.1 (one per command but `help`)
//   DIR/completions/zu   (bash)
//   DIR/completions/_zu  (zsh)
// Pages of commands that no longer exist are removed, so that an install
// takes only what the grammar has.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "manual.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  try {
    const fs::path dir = argv[1];
    const fs::path man1 = dir / "man1";
    const fs::path completions = dir / "completions";
    fs::create_directories(man1);
    fs::create_directories(completions);
    for (const auto& entry : fs::directory_iterator(man1)) {
      if (entry.path().extension() == ".1") fs::remove(entry.path());
    }

    const zu::cli::GrammarDoc grammar = zu::cli::describe_grammar();
    write(man1 / "zu.1", zu::cli::top_manual_page(grammar));
    for (const auto& command : grammar.commands) {
      if (command.name == "help") continue;
      write(man1 / ("zu-" + command.name + ".1"), zu::cli::command_manual_page(grammar, command));
    }
    write(completions / "zu", zu::cli::bash_completion(grammar));
    write(completions / "_zu", zu::cli::zsh_completion(grammar));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_manual: %s\n", e.what());
    return 1;
  }
  return 0;
}
