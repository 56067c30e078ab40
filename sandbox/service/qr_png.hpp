#pragma once
// A QR code of a text as a PNG image (libqrencode for the symbol, zlib for
// the image data).
#include <string>
#include <vector>

namespace kavori::sandbox {

// The symbol's modules, row by row (true = dark); empty when encoding fails.
struct QrMatrix {
  int width = 0;
  std::vector<bool> dark;
};
QrMatrix encode_qr(const std::string& text);

// 8-bit greyscale PNG: `module_px` pixels per module and a quiet zone of
// `border` modules on every side.
std::string qr_png(const std::string& text, int module_px = 20, int border = 4);

// The PNG bytes of a greyscale image (one byte per pixel, row by row).
std::string encode_grey_png(int width, int height, const std::vector<unsigned char>& pixels);

}  // namespace kavori::sandbox
