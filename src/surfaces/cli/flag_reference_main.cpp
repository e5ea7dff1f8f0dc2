// Prints the Markdown flag reference generated from the option table; scripts/check-flag-reference compares
// it with the committed docs/QUORVANE_Flags.md.
#include <iostream>

#include "surfaces/cli/parser.hpp"

int main() {
  std::cout << quorvane::surfaces::cli::flag_reference();
  return std::cout.good() ? 0 : 1;
}
