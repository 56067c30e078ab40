#pragma once
// libcurl is loaded on the first call of one of its functions (not on
// Windows, where the program links it).

namespace kavori::net {

// Whether libcurl is in the process by now; loads nothing.
bool libcurl_loaded();

}  // namespace kavori::net
