#include "entry.h"

int main(int argc, char** argv) { return zu::cli::run(argc, argv); }
