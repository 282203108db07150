#include "report/pipeline/gzip.h"

#include <zlib.h>

#include <limits>

namespace {

constexpr size_t kChunk = 16384;
// deflateInit2/inflateInit2 window bits for a gzip header and trailer.
constexpr int kGzipWindowBits = 31;

}  // namespace

bool GzipCompress(std::string_view input, std::string& output) {
  if (input.size() > std::numeric_limits<uInt>::max()) return false;
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  output.clear();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  unsigned char chunk[kChunk];
  int rc = Z_OK;
  do {
    z.next_out = chunk;
    z.avail_out = kChunk;
    rc = deflate(&z, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&z);
      return false;
    }
    output.append(reinterpret_cast<char*>(chunk), kChunk - z.avail_out);
  } while (z.avail_out == 0);
  return deflateEnd(&z) == Z_OK && rc == Z_STREAM_END;
}

bool GzipDecompress(std::string_view input, std::string& output, size_t max_output) {
  if (input.size() > std::numeric_limits<uInt>::max()) return false;
  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return false;
  output.clear();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  unsigned char chunk[kChunk];
  bool ok = true;
  for (;;) {
    z.next_out = chunk;
    z.avail_out = kChunk;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      ok = false;
      break;
    }
    size_t produced = kChunk - z.avail_out;
    if (output.size() + produced > max_output) {
      ok = false;
      break;
    }
    output.append(reinterpret_cast<char*>(chunk), produced);
    if (rc == Z_STREAM_END || z.avail_out != 0) break;
  }
  return inflateEnd(&z) == Z_OK && ok;
}
