#pragma once
// The error text of a call that must fail with MerchantClientApiError; any
// other outcome is a test failure of its own.
#include "api/merchant_client_api.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace kavori::testing {

template <typename F>
std::string api_error(F&& call) {
  try {
    call();
  } catch (const MerchantClientApiError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong error kind: " << e.what();
    return {};
  }
  ADD_FAILURE() << "the call did not fail";
  return {};
}

}  // namespace kavori::testing
