/*
 * Turns a text into a QR symbol and the symbol into a greyscale PNG. The matrix from libqrencode
 * is enlarged into one byte per pixel, the rows are compressed with zlib, and the PNG chunks are
 * put together by hand. A failed encoding travels as a matrix of width 0 until qr_png turns it
 * into an exception.
 */
#include "qr_png.hpp"

#include <qrencode.h>
#include <zlib.h>

#include <stdexcept>

namespace kavori::sandbox {

QrMatrix encode_qr(const std::string& text) {
  QrMatrix m;
  // Version 0 lets the library choose the smallest symbol that fits. The text is passed as a C
  // string, so it ends at the first zero byte.
  QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!code) return m;
  m.width = code->width;
  m.dark.resize(static_cast<std::size_t>(code->width) * code->width);
  // Only the lowest bit of each byte tells dark from light; the others describe the module's role
  // in the symbol.
  for (int i = 0; i < code->width * code->width; ++i) m.dark[i] = (code->data[i] & 1) != 0;
  QRcode_free(code);
  return m;
}

namespace {

// PNG stores its integers with the highest byte first.
void put_u32(std::string& out, unsigned long v) {
  out += static_cast<char>((v >> 24) & 0xff);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// The length counts the data alone, the checksum covers type and data: for IHDR 13 and 17 bytes.
// The type must have four characters.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, data.size());
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

}  // namespace

// The pixels must hold at least width * height bytes; the size is not checked here.
std::string encode_grey_png(int width, int height, const std::vector<unsigned char>& pixels) {
  // Each row starts with filter type 0 (none).
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (width + 1));
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(&pixels[static_cast<std::size_t>(y) * width]), width);
  }
  // The worst-case size; compress2 replaces it with the real one, to which the buffer is then cut.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                9) != Z_OK)
    throw std::runtime_error("zlib compression failed");
  packed.resize(size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr += '\x08';  // bit depth
  ihdr += '\x00';  // greyscale
  ihdr += '\x00';  // deflate
  ihdr += '\x00';  // adaptive filters
  ihdr += '\x00';  // no interlace
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

std::string qr_png(const std::string& text, int module_px, int border) {
  QrMatrix m = encode_qr(text);
  if (m.width == 0) throw std::runtime_error("text does not fit a QR code");
  // With the defaults a symbol of 21 modules gives (21 + 8) * 20 = 580 pixels.
  int side = (m.width + 2 * border) * module_px;
  // Everything starts white, so the quiet zone and the light modules need no drawing.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side, 255);
  for (int y = 0; y < m.width; ++y)
    for (int x = 0; x < m.width; ++x) {
      if (!m.dark[static_cast<std::size_t>(y) * m.width + x]) continue;
      for (int dy = 0; dy < module_px; ++dy) {
        // Index of the first byte of a pixel row. In the 580-pixel example, module row 0 starts at
        // pixel row 80, index 46400.
        std::size_t row = static_cast<std::size_t>((y + border) * module_px + dy) * side;
        for (int dx = 0; dx < module_px; ++dx) pixels[row + (x + border) * module_px + dx] = 0;
      }
    }
  return encode_grey_png(side, side, pixels);
}

}  // namespace kavori::sandbox
