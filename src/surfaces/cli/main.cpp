// The quorvane program: for now only the version; the command table arrives with the CLI.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("quorvane %s\n", QUORVANE_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "usage: quorvane --version\n");
  return 2;
}
