/*
 * Encodes a text as a QR symbol and returns it as PNG bytes held in a string. The encoder's module
 * matrix is painted into packed one-bit rows, which libpng then compresses through a callback that
 * appends to the string. A failure of the encoder or of libpng comes back as an empty optional.
 */
#include "awggateway/qr_png.h"

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace awggateway {

namespace {

// The symbol is allocated by libqrencode and has to be released by its own function, not by
// delete.
struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// One-bit grey rows: 1 is white, 0 is black.
using Rows = std::vector<std::vector<png_byte>>;

// A symbol 21 modules wide gives 21 + 2 * 4 = 29 modules, 29 * 5 = 145 pixels and (145 + 7) / 8 =
// 19 bytes a row.
Rows drawSymbol(const QRcode& code) {
  const int modules = code.width + 2 * kQRQuietModules;
  const int pixels = modules * kQRModulePixels;
  const size_t rowBytes = (static_cast<size_t>(pixels) + 7) / 8;
  Rows rows;
  rows.reserve(static_cast<size_t>(pixels));
  for (int my = 0; my < modules; ++my) {
    // Starting all white means that the quiet zone and light modules need no drawing.
    std::vector<png_byte> row(rowBytes, 0xff);
    const int qy = my - kQRQuietModules;
    for (int mx = 0; mx < modules; ++mx) {
      const int qx = mx - kQRQuietModules;
      const bool inside = qx >= 0 && qy >= 0 && qx < code.width && qy < code.width;
      // `inside` is tested first because it guards the index into the module data; the low bit of
      // a module's byte marks it dark.
      if (!inside || (code.data[qy * code.width + qx] & 1) == 0) continue;
      for (int px = mx * kQRModulePixels; px < (mx + 1) * kQRModulePixels; ++px) {
        // The leftmost pixel is the highest bit: pixel 10 clears 0x20 in byte 1.
        row[static_cast<size_t>(px) / 8] &= static_cast<png_byte>(~(0x80u >> (px % 8)));
      }
    }
    for (int i = 0; i < kQRModulePixels; ++i) rows.push_back(row);
  }
  return rows;
}

struct PngSink {
  std::string* out;
  bool failed = false;
};

// No C++ exception may pass through libpng's C frames, so it is caught here and noted. png_error,
// which jumps back to writePNG, is called only after the handler has ended.
void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->out->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    sink->failed = true;
  }
  if (sink->failed) png_error(png, "out of memory");
}

// A string needs no flushing, but with a null callback libpng would use its default one, which
// treats the io pointer as a FILE.
void noFlush(png_structp) {}

// libpng reports errors by longjmp: every object with a destructor lives
// outside this function, so the jump skips none.
bool writePNG(const Rows& rows, png_uint_32 size, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  PngSink sink{out};
  // Errors in the calls below resume here. `png` and `info` are not modified after setjmp, so they
  // still hold valid values for the cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, appendBytes, noFlush);
  png_set_IHDR(png, info, size, size, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (const auto& row : rows) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<std::string> qrPNG(std::string_view text) {
  // Guards the narrowing of the length to int in the encoder call.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  // All bytes as they are, NUL included; the version is the smallest that fits.
  std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeData(
      static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) return std::nullopt;
  const Rows rows = drawSymbol(*code);
  std::string png;
  // The symbol is square, so the number of rows serves as both width and height.
  if (!writePNG(rows, static_cast<png_uint_32>(rows.size()), &png)) return std::nullopt;
  return png;
}

}  // namespace awggateway
