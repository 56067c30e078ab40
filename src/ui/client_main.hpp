#pragma once
// Start-up of kavori-client: command line, data directory and carry-over of
// older data, the store, then the main window until it closes.
namespace kavori::ui {

// The program's entry; returns the exit code (0 once the window has closed).
int run_client(int argc, char** argv);

}  // namespace kavori::ui
