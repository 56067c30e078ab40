/*
 * Starts Chromium once per suite and gives each test its own temporary folder, site server,
 * browser connection and tab. A test reaches the site in two ways: control() and its wrappers talk
 * HTTP to the server to set its behaviour or list its invoices, while page_ drives the tab. The
 * sample builders return form data and a merchant config whose defaults agree on the merchant name
 * and the item 蔬菜, so a test overrides just the values it is about.
 */
#pragma once
// One headless Chromium per test program, the simulated tax site served in the
// test process, and a tab on it driven with a scaled clock.
#include "browser/browser.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "support/chromium_process.hpp"
#include "taxsite_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace kavori::testing {

// Uses the local time zone, so around midnight the text follows the machine's day and not UTC. Ten
// characters and the terminating null fit the 16-byte buffer.
inline std::string local_date_text() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A file that cannot be opened gives an empty string, the same answer as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Form data and merchant config as the task mapping builds them.
inline Json sample_form_data(const std::string& buyer = "测试购方", const std::string& tax_id = "91340100TEST00001X",
                             const std::string& price = "8480") {
  return Json{{"renwu_id", "task-1"},
              {"client_name", buyer},
              {"tax_id", tax_id},
              {"email", ""},
              {"project_name", "蔬菜"},
              {"guige_xinghao", ""},
              {"danwei", "项"},
              {"shuliang", "1"},
              {"danjia", price},
              {"jine", price},
              {"merchant_name", "合肥星河信息科技有限公司"},
              {"merchant_bank_name", "中国工商银行合肥高新区支行"},
              {"merchant_bank_account", "1302010109000123456"},
              {"note", ""}};
}

inline Json sample_merchant_config(const std::string& entity = "合肥星河信息科技有限公司",
                                   const std::string& keyword = "*蔬菜*蔬菜") {
  return Json{{"shanghu_ming", entity},
              {"shangpin_list", Json::array({Json{{"shangpin_jiancheng", "蔬菜"},
                                                  {"shousuo_guanjianci", keyword},
                                                  {"guige_xinghao", ""},
                                                  {"danwei", "项"}}})}};
}

class TaxSiteBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { chromium_ = new kavori::test::ChromiumProcess(); }
  static void TearDownTestSuite() {
    delete chromium_;
    chromium_ = nullptr;
  }

  void SetUp() override {
    temp_ = std::make_unique<kavori::test::TempDir>("kavori-taxsite");
    site_ = std::make_unique<TaxSiteServer>(temp_->path() / "site-state");
    // The reset comes before the tab exists, so the first page a test opens already meets a
    // logged-in site.
    control("/tax-control/reset", Json{{"logged_in", true}});
    browser::PageOptions options;
    // clock_ is declared before browser_ and page_, so this pointer stays valid until both are
    // destroyed.
    options.clock = &clock_;
    browser_ =
        std::make_unique<browser::Browser>(browser::Browser::attach(chromium_->host(), chromium_->port(), options));
    page_ = std::make_unique<browser::Page>(browser_->new_page());
    pdf_dir_ = temp_->path() / "fapiao_pdf" / local_date_text();
  }

  void TearDown() override {
    // The tab is closed while the connection still exists, then page, browser and server go in
    // that order. page_ is null here if SetUp threw early. temp_ stays until the fixture itself is
    // destroyed, after the server that was given a folder inside it.
    if (page_) page_->close_tab();
    page_.reset();
    browser_.reset();
    site_.reset();
  }

  Json control(const std::string& path, const Json& body) {
    httplib::Client client("127.0.0.1", site_->port());
    auto res = client.Post(path.c_str(), body.dump(), "application/json");
    if (!res || res->status != 200) throw std::runtime_error("control call failed: " + path);
    return Json::parse(res->body);
  }
  Json switches(const Json& values) { return control("/tax-control/switches", values); }
  Json invoices() {
    httplib::Client client("127.0.0.1", site_->port());
    auto res = client.Get("/tax-control/invoices");
    if (!res || res->status != 200) throw std::runtime_error("invoice list failed");
    return Json::parse(res->body)["invoices"];
  }
  void open(const std::string& path) { page_->navigate(site_->base_url() + path); }

  static kavori::test::ChromiumProcess* chromium_;
  // Pauses at 5 % of the human pace: waits on the browser keep some real time.
  ScaledClock clock_{0.05};
  std::unique_ptr<kavori::test::TempDir> temp_;
  std::unique_ptr<TaxSiteServer> site_;
  std::unique_ptr<browser::Browser> browser_;
  std::unique_ptr<browser::Page> page_;
  std::filesystem::path pdf_dir_;
};

// inline allows this definition in a header that several source files of one program include.
inline kavori::test::ChromiumProcess* TaxSiteBrowserTest::chromium_ = nullptr;

}  // namespace kavori::testing
