#pragma once
// The setting of the extra CA bundle that every secure transfer trusts next
// to the system roots (a company proxy's or a test server's own CA).
namespace kavori::net {

inline constexpr const char* EXTRA_CA_BUNDLE_ENV = "KAVORI_EXTRA_CA_BUNDLE";

}  // namespace kavori::net
