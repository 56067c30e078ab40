#pragma once
// The libxlsxwriter functions the history export calls. On Linux the library
// (with libminizip) is loaded on the first export instead of at every start
// of the client; elsewhere it is linked and these are its own functions.
#include <xlsxwriter.h>

namespace kavori::history {

struct XlsxLibrary {
  lxw_workbook* (*workbook_new_opt)(const char*, lxw_workbook_options*) = nullptr;
  lxw_worksheet* (*workbook_add_worksheet)(lxw_workbook*, const char*) = nullptr;
  lxw_format* (*workbook_add_format)(lxw_workbook*) = nullptr;
  lxw_error (*workbook_close)(lxw_workbook*) = nullptr;
  void (*format_set_bold)(lxw_format*) = nullptr;
  void (*format_set_num_format)(lxw_format*, const char*) = nullptr;
  lxw_error (*worksheet_write_string)(lxw_worksheet*, lxw_row_t, lxw_col_t, const char*, lxw_format*) = nullptr;
  lxw_error (*worksheet_write_number)(lxw_worksheet*, lxw_row_t, lxw_col_t, double, lxw_format*) = nullptr;
  lxw_error (*worksheet_write_datetime)(lxw_worksheet*, lxw_row_t, lxw_col_t, lxw_datetime*, lxw_format*) = nullptr;
  lxw_error (*worksheet_set_column)(lxw_worksheet*, lxw_col_t, lxw_col_t, double, lxw_format*) = nullptr;
  void (*worksheet_freeze_panes)(lxw_worksheet*, lxw_row_t, lxw_col_t) = nullptr;
  char* (*lxw_strerror)(lxw_error) = nullptr;
};

// Every function, or null with the reason in *error when the library cannot
// be loaded (or lacks one of them).
const XlsxLibrary* xlsx_library(const char** error);
// Whether libxlsxwriter is in the process (without loading it).
bool xlsx_library_loaded();

}  // namespace kavori::history
