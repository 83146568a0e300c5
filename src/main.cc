#include <csignal>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/run.h"

// Nothing may end the program by a signal of its own making: running out of
// memory or any other exception is reported like every other error, and a
// reader that closes our output early makes writes fail instead of killing us.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    return tovrask::run(args);
  } catch (const std::bad_alloc&) {
    tovrask::writeStderr("error: out of memory\n");
  } catch (const std::exception& e) {
    tovrask::writeStderr(std::string("error: ") + e.what() + "\n");
  } catch (...) {
    tovrask::writeStderr("error: unexpected exception\n");
  }
  return 1;
}
