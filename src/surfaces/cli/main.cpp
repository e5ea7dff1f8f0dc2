// The quorvane program.
#include <string>
#include <vector>

#include "surfaces/cli/commands.hpp"

// Hands the arguments after the program name to cli::main and returns its exit code.
int main(int argc, char** argv) {
  return quorvane::surfaces::cli::main(std::vector<std::string>(argv + 1, argv + argc));
}
