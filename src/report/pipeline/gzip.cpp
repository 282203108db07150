#include "report/pipeline/gzip.h"

#include <zlib.h>

#include <limits>

namespace {

constexpr size_t kChunk = 16384;
// deflateInit2/inflateInit2 window bits for a gzip header and trailer.
constexpr int kGzipWindowBits = 31;

// One deflate and one inflate state per thread, reset between uses: making
// and freeing the ~256 KiB deflate state for every event costs more than
// the compression itself (the heap is trimmed and regrown each time).
struct Deflater {
  z_stream z{};
  bool ready = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

struct Inflater {
  z_stream z{};
  bool ready = inflateInit2(&z, kGzipWindowBits) == Z_OK;
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
};

}  // namespace

bool GzipCompress(std::string_view input, std::string& output) {
  if (input.size() > std::numeric_limits<uInt>::max()) return false;
  thread_local Deflater deflater;
  if (!deflater.ready || deflateReset(&deflater.z) != Z_OK) return false;
  z_stream& z = deflater.z;
  output.clear();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  unsigned char chunk[kChunk];
  int rc = Z_OK;
  do {
    z.next_out = chunk;
    z.avail_out = kChunk;
    rc = deflate(&z, Z_FINISH);
    if (rc == Z_STREAM_ERROR) return false;
    output.append(reinterpret_cast<char*>(chunk), kChunk - z.avail_out);
  } while (z.avail_out == 0);
  return rc == Z_STREAM_END;
}

bool GzipDecompress(std::string_view input, std::string& output, size_t max_output) {
  if (input.size() > std::numeric_limits<uInt>::max()) return false;
  thread_local Inflater inflater;
  if (!inflater.ready || inflateReset(&inflater.z) != Z_OK) return false;
  z_stream& z = inflater.z;
  output.clear();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  unsigned char chunk[kChunk];
  for (;;) {
    z.next_out = chunk;
    z.avail_out = kChunk;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) return false;
    size_t produced = kChunk - z.avail_out;
    if (output.size() + produced > max_output) return false;
    output.append(reinterpret_cast<char*>(chunk), produced);
    if (rc == Z_STREAM_END || z.avail_out != 0) return true;
  }
}
