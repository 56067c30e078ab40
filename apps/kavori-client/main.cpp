// kavori-client: the merchant's invoicing desktop client.
#include "core/heap_memory.hpp"
#include "ui/client_main.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  kavori::fix_heap_return_thresholds();  // before any thread allocates
  const int rc = kavori::ui::run_client(argc, argv);
  // Background threads are detached and may still be inside a call: end the
  // process without tearing down the statics they use.
  std::fflush(nullptr);
  std::_Exit(rc);
}
