// The command drivers, one function per command. Each takes its command's
// fields, returns on success and throws an error chain on failure (see
// error_report.h); the entry turns the outcome into the exit status.
#pragma once

#include <iostream>

#include "grammar.h"

namespace zu::cli {

void run_pack(Pack cmd);        // pack_command.cc
void run_unpack(Unpack cmd);    // unpack_command.cc
void run_list(List cmd);        // inspect_commands.cc
void run_stats(Stats cmd);      // inspect_commands.cc
void run_verify(Verify cmd);    // inspect_commands.cc
void run_gen_key(GenKey cmd, std::ostream& out = std::cout);  // gen_key_command.cc
void run_sign(Sign cmd);        // sign_command.cc
void run_trust(Trust cmd, std::ostream& out = std::cout,
               std::ostream& err = std::cerr);  // trust_command.cc
void run_append(Append cmd);    // rebuild_commands.cc
void run_update(Update cmd);    // rebuild_commands.cc
void run_index(Index cmd);      // index_command.cc

}  // namespace zu::cli
