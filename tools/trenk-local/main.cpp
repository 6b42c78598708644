// Local stand-in for the transfer client. This build only answers --version; transfers are
// refused with exit status 3 so that a gateway using it fails loudly instead of hanging.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("trenk-local 0.1");
    return 0;
  }
  std::fputs("trenk-local: transfers are not supported by this build\n", stderr);
  return 3;
}
