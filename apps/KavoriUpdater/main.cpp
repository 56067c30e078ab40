// KavoriUpdater: the update wizard that the client starts for an update.
#include "update_wizard/update_wizard_window.hpp"

#include <QApplication>

#include <iostream>

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto options = kavori::update::parse_wizard_command_line(arguments, std::cout, std::cerr);
  // An empty result covers both a help request and bad arguments, so the raw arguments are
  // searched again: help ends with 0, anything else with 2.
  if (!options) {
    const bool help = std::find(arguments.begin(), arguments.end(), "--help") != arguments.end() ||
                      std::find(arguments.begin(), arguments.end(), "-h") != arguments.end();
    return help ? 0 : 2;
  }
  // Created after parsing, so help and argument errors need no display.
  QApplication app(argc, argv);
  kavori::update::UpdateWizardWindow window(*options);
  window.show();
  app.exec();
  return 0;
}
