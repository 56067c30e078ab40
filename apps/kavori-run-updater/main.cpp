// kavori-run-updater: applies a staging directory prepared by the client.
#include "update/run_updater.hpp"

#include <iostream>

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return kavori::update::run_updater(arguments, std::cout, std::cerr);
}
