#pragma once
// The system's own text for a Windows error code, for the messages of the
// file and process code that must say why Windows refused (a file held open
// elsewhere, a missing folder). Windows builds only.
#ifdef _WIN32
#include <string>

namespace kavori {

// In UTF-8 without the trailing line break; "error {code}" when the system
// has no text for it.
std::string windows_error_text(unsigned long code);

}  // namespace kavori
#endif
