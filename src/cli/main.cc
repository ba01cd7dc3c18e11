// parcelbeacon-cli: send, get and manage servers from a terminal or a script.
#include <csignal>
#include <string>
#include <vector>

#include "cli/commands.h"

int main(int argc, char** argv) {
  // A closed pipe on stdout (| head) should end in a write error, not a kill.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return pb::cli::RunMain(args);
}
