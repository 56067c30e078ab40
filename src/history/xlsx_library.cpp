// Linked at start-up, libxlsxwriter and libminizip cost every start of the
// client a millisecond or two of loading and relocation for an export most
// runs never make; on Linux they are loaded by the first export.
#include "history/xlsx_library.hpp"

#ifndef _WIN32
#include <dlfcn.h>

#include <mutex>
#include <string>
#endif

namespace kavori::history {

#ifdef _WIN32

// The linked functions cannot be missing, so the error parameter is unnamed and never written.
const XlsxLibrary* xlsx_library(const char**) {
  // Filled by position, so the order must match the fields of XlsxLibrary. Their types all differ,
  // so a swapped pair does not compile.
  static const XlsxLibrary linked{&::workbook_new_opt,       &::workbook_add_worksheet, &::workbook_add_format,
                                  &::workbook_close,         &::format_set_bold,        &::format_set_num_format,
                                  &::worksheet_write_string, &::worksheet_write_number, &::worksheet_write_datetime,
                                  &::worksheet_set_column,   &::worksheet_freeze_panes, &::lxw_strerror};
  return &linked;
}

bool xlsx_library_loaded() { return true; }

#else

namespace {

constexpr const char* LIBXLSXWRITER = "libxlsxwriter.so.4";

// F is deduced from the field, so the cast takes the type declared in the header. dlsym checks the
// name only; the loaded library must therefore match that header. The text in missing is set once
// and later misses leave it alone.
template <class F>
bool resolve(void* lib, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  if (!out && missing.empty()) missing = std::string(LIBXLSXWRITER) + " has no " + name;
  return out != nullptr;
}

}  // namespace

// The first call does the loading and concurrent callers wait for it. A failure is remembered as
// well: later calls return null with the same reason and do not try again. The text in *error
// belongs to a static string, so callers must not free it; on success *error is left untouched.
const XlsxLibrary* xlsx_library(const char** error) {
  static XlsxLibrary lib;
  static const XlsxLibrary* ready = nullptr;
  static std::string why;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW makes unresolved functions fail here instead of in the middle of an export. The
    // handle is not closed, because the pointers in lib lead into the library.
    void* handle = dlopen(LIBXLSXWRITER, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* text = dlerror();
      why = std::string(LIBXLSXWRITER) + " cannot be loaded: " + (text ? text : "unknown error");
      return;
    }
    // Every one or none: a partly resolved set would fail in odd places.
    XlsxLibrary r;
    // A single & does not short-circuit, so every name is looked up even after a miss.
    const bool all = resolve(handle, "workbook_new_opt", r.workbook_new_opt, why) &
                     resolve(handle, "workbook_add_worksheet", r.workbook_add_worksheet, why) &
                     resolve(handle, "workbook_add_format", r.workbook_add_format, why) &
                     resolve(handle, "workbook_close", r.workbook_close, why) &
                     resolve(handle, "format_set_bold", r.format_set_bold, why) &
                     resolve(handle, "format_set_num_format", r.format_set_num_format, why) &
                     resolve(handle, "worksheet_write_string", r.worksheet_write_string, why) &
                     resolve(handle, "worksheet_write_number", r.worksheet_write_number, why) &
                     resolve(handle, "worksheet_write_datetime", r.worksheet_write_datetime, why) &
                     resolve(handle, "worksheet_set_column", r.worksheet_set_column, why) &
                     resolve(handle, "worksheet_freeze_panes", r.worksheet_freeze_panes, why) &
                     resolve(handle, "lxw_strerror", r.lxw_strerror, why);
    if (!all) return;
    lib = r;
    // Set last, so a non-null ready always means a complete table.
    ready = &lib;
  });
  if (!ready && error) *error = why.c_str();
  return ready;
}

bool xlsx_library_loaded() {
  // RTLD_NOLOAD: asks without loading it.
  void* lib = dlopen(LIBXLSXWRITER, RTLD_NOW | RTLD_NOLOAD);
  // A successful dlopen adds a reference even with RTLD_NOLOAD; this gives it back.
  if (lib) dlclose(lib);
  return lib != nullptr;
}

#endif

}  // namespace kavori::history
