// The program quorvane-uninstall. The package step is fixed when the program is built.
#include <string>
#include <vector>

#include "surfaces/uninstall/package_step.hpp"
#include "surfaces/uninstall/uninstall.hpp"

int main(int argc, char** argv) {
  return quorvane::surfaces::uninstall::main(std::vector<std::string>(argv + 1, argv + argc),
                                             quorvane::surfaces::uninstall::PACKAGE_UNINSTALL_ARGV);
}
