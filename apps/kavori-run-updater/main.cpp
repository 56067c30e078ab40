// kavori-run-updater: applies a staging directory prepared by the client.
#include "core/process.hpp"
#include "update/run_updater.hpp"

#include <iostream>

int main(int argc, char** argv) {
  return kavori::update::run_updater(kavori::program_arguments(argc, argv), std::cout, std::cerr);
}
