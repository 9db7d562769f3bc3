// Deflate streams over zlib for the managed class library. The compressed
// side moves through the managed callback one transfer block at a time.
#define ZLIB_CONST
#include <zlib.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include "zlib-helper.h"

// The zlib interface this unit was written against: its init functions check
// the major version and the record size, so any 1.x library accepts them.
static const char zlib_abi_version[] = "1.2.11";
static constexpr int zlib_record_size = 112;
static_assert(sizeof(z_stream) == zlib_record_size, "zlib's stream record changed size");

static_assert(offsetof(ZStream, stream) == 0 && offsetof(ZStream, buffer) == 8 && offsetof(ZStream, func) == 16 &&
                  offsetof(ZStream, gchandle) == 24 && offsetof(ZStream, compress) == 32 &&
                  offsetof(ZStream, eof) == 33 && offsetof(ZStream, total_in) == 36 && sizeof(ZStream) == 40,
              "ZStream layout");

static constexpr int gzip_window_bits = 31; // 15-bit window, gzip header and trailer
static constexpr int raw_window_bits = -15; // 15-bit window, no header
static constexpr int memory_level = 8;

static voidpf z_alloc(voidpf opaque, uInt items, uInt size)
{
  return calloc(items, size);
}

static void z_free(voidpf opaque, voidpf address)
{
  free(address);
}

BREVANE_API ZStream *CreateZStream(int32_t compress, bool gzip, ZStreamTransferFunc func, void *gchandle)
{
  if (func == nullptr)
    return nullptr;
  try {
    auto zs = std::make_unique<ZStream>();
    auto record = std::make_unique<z_stream>();
    auto buffer = std::make_unique<uint8_t[]>(ZStreamBlockSize);
    // Set before init, so that one allocator owns every block of zlib's state.
    record->zalloc = z_alloc;
    record->zfree = z_free;
    int bits = gzip ? gzip_window_bits : raw_window_bits;
    int status = compress ? deflateInit2_(record.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, memory_level,
                                          Z_DEFAULT_STRATEGY, zlib_abi_version, zlib_record_size)
                          : inflateInit2_(record.get(), bits, zlib_abi_version, zlib_record_size);
    if (status != Z_OK)
      return nullptr;
    record->next_out = buffer.get();
    record->avail_out = ZStreamBlockSize;
    record->total_in = 0;
    zs->compress = compress != 0;
    zs->func = func;
    zs->gchandle = gchandle;
    zs->stream = record.release();
    zs->buffer = buffer.release();
    return zs.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

BREVANE_API int32_t ReadZStream(ZStream *stream, uint8_t *buffer, int32_t length)
{
  if (stream == nullptr || buffer == nullptr || length < 0)
    return ZStreamArgumentError;
  if (stream->eof)
    return 0;
  if (stream->compress)
    return Z_STREAM_ERROR;
  z_stream *z = stream->stream;
  z->next_out = buffer;
  z->avail_out = static_cast<uInt>(length);
  while (z->avail_out != 0) {
    if (z->avail_in == 0) {
      int32_t n = stream->func(stream->buffer, ZStreamBlockSize, stream->gchandle);
      // A failing callback ends the input; one that claims more than the
      // block holds is failing too, and must not make zlib read past it.
      if (n < 0 || n > ZStreamBlockSize)
        n = 0;
      stream->total_in += static_cast<uint32_t>(n);
      z->next_in = stream->buffer;
      z->avail_in = static_cast<uInt>(n);
    }
    // Nothing yet at all: the compressed data has not started, which is not
    // its end either.
    if (z->avail_in == 0 && z->total_in == 0)
      return 0;
    int status = inflate(z, Z_SYNC_FLUSH);
    if (status == Z_STREAM_END) {
      stream->eof = true;
      break;
    }
    // No progress although zlib has taken every byte it was given: the input
    // ended (possibly short of the stream's end).
    if (status == Z_BUF_ERROR && stream->total_in == static_cast<uint32_t>(z->total_in)) {
      stream->eof = true;
      break;
    }
    if (status != Z_OK)
      return status > 0 ? Z_DATA_ERROR : status; // never a count the caller would take as bytes
  }
  return length - static_cast<int32_t>(z->avail_out);
}

// Hands the output gathered in the transfer buffer to the callback and makes
// the whole buffer free again, even on failure (the bytes are gone then).
static int32_t write_to_managed(ZStream *stream)
{
  z_stream *z = stream->stream;
  int32_t pending = ZStreamBlockSize - static_cast<int32_t>(z->avail_out);
  if (pending == 0)
    return 0;
  int32_t n = stream->func(stream->buffer, pending, stream->gchandle);
  z->next_out = stream->buffer;
  z->avail_out = ZStreamBlockSize;
  return n < 0 ? ZStreamIOError : 0;
}

BREVANE_API int32_t WriteZStream(ZStream *stream, const uint8_t *buffer, int32_t length)
{
  if (stream == nullptr || buffer == nullptr || length < 0)
    return ZStreamArgumentError;
  if (stream->eof)
    return ZStreamIOError;
  if (!stream->compress)
    return Z_STREAM_ERROR;
  z_stream *z = stream->stream;
  z->next_in = buffer;
  z->avail_in = static_cast<uInt>(length);
  int32_t result = length;
  while (z->avail_in != 0) {
    if (z->avail_out == 0) {
      z->next_out = stream->buffer;
      z->avail_out = ZStreamBlockSize;
    }
    int status = deflate(z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      result = status;
      break;
    }
    if (z->avail_out == 0) {
      int32_t flushed = write_to_managed(stream);
      if (flushed < 0) {
        result = flushed;
        break;
      }
    }
  }
  // The caller's buffer is only lent for this call (managed code unpins it):
  // input left over after a failure is dropped rather than read later.
  z->next_in = nullptr;
  z->avail_in = 0;
  return result;
}

static int32_t flush_internal(ZStream *stream, bool final)
{
  if (!stream->compress)
    return 0;
  z_stream *z = stream->stream;
  if (!final && z->avail_in != 0) {
    int status = deflate(z, Z_PARTIAL_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END)
      return status;
  }
  return write_to_managed(stream);
}

BREVANE_API int32_t Flush(ZStream *stream)
{
  if (stream == nullptr)
    return ZStreamArgumentError;
  return flush_internal(stream, false);
}

BREVANE_API int32_t CloseZStream(ZStream *stream)
{
  if (stream == nullptr)
    return ZStreamArgumentError;
  std::unique_ptr<ZStream> owner(stream);
  std::unique_ptr<z_stream> record(stream->stream);
  std::unique_ptr<uint8_t[]> buffer(stream->buffer);
  z_stream *z = record.get();
  int32_t result = 0;
  if (stream->compress) {
    if (z->total_in > 0) {
      int status;
      int32_t flushed = 0;
      do {
        status = deflate(z, Z_FINISH);
        int32_t r = flush_internal(stream, true);
        // Keep the first failure: a later block that reaches managed code does
        // not make up for one that was lost.
        if (flushed == 0)
          flushed = r;
      } while (status == Z_OK);
      result = status == Z_STREAM_END ? flushed : status;
    }
    deflateEnd(z);
  } else {
    inflateEnd(z);
  }
  *stream = ZStream{};
  return result;
}
