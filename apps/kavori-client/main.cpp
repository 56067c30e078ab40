// kavori-client: the merchant's invoicing desktop client.
#include "ui/client_main.hpp"

int main(int argc, char** argv) { return kavori::ui::run_client(argc, argv); }
