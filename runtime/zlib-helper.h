// Deflate streams for the managed class library's compression streams,
// reached by platform invocation. Managed code creates a stream with a
// transfer callback, then writes bytes to compress into it or reads
// decompressed bytes from it; the compressed side moves through the callback
// in blocks of at most ZStreamBlockSize bytes.
//
// Results are zlib's status codes passed through (Z_OK 0, Z_STREAM_END 1,
// Z_BUF_ERROR -5, other negatives), plus ZStreamArgumentError and
// ZStreamIOError. A stream is used by one thread at a time; no state is shared
// between streams.
#ifndef BREVANE_ZLIB_HELPER_H
#define BREVANE_ZLIB_HELPER_H

#include "brevane.h"

enum : int32_t {
  ZStreamBlockSize = 4096,
  ZStreamArgumentError = -10, // a null stream or buffer, a negative length
  ZStreamIOError = -11,       // the write callback failed, or the read side already ended
};

// Read side: fill `data` with up to `length` compressed bytes and return how
// many (0 at the end of the input; negative on failure, taken as the end).
// Write side: consume `length` compressed bytes; negative on failure.
// `gchandle` is the value given to CreateZStream, passed back unchanged.
typedef int32_t (*ZStreamTransferFunc)(uint8_t *data, int32_t length, void *gchandle);

struct z_stream_s;

// One open stream, owned by this unit from CreateZStream to CloseZStream;
// opaque to managed code.
typedef struct ZStream {
  struct z_stream_s *stream; // zlib's deflate or inflate state
  uint8_t *buffer;           // ZStreamBlockSize bytes: compressed input (read) or output (write)
  ZStreamTransferFunc func;
  void *gchandle;
  bool compress;     // true: the write (compressing) side
  bool eof;          // read side: the compressed data has ended
  uint32_t total_in; // read side: compressed bytes obtained from the callback so far, modulo 2^32
} ZStream;

// `compress` non-zero makes a compressing stream; `gzip` adds the gzip header
// and trailer, false gives raw deflate (both sides must agree). Null when
// `func` is null or zlib cannot start.
BREVANE_API ZStream *CreateZStream(int32_t compress, bool gzip, ZStreamTransferFunc func, void *gchandle);

// Decompresses into `buffer`: the number of bytes placed (0 once the
// compressed data has ended, and for as long as the callback gives nothing
// before any input), or a negative code. Z_STREAM_ERROR on a compressing
// stream.
BREVANE_API int32_t ReadZStream(ZStream *stream, uint8_t *buffer, int32_t length);

// Compresses `length` bytes of `buffer`, handing full blocks to the callback:
// `length` when all were accepted, or a negative code. The buffer is not kept
// after the call returns. Z_STREAM_ERROR on a decompressing stream.
BREVANE_API int32_t WriteZStream(ZStream *stream, const uint8_t *buffer, int32_t length);

// Hands the compressed bytes already in the transfer buffer to the callback:
// 0 or a negative code; 0 on a decompressing stream.
BREVANE_API int32_t Flush(ZStream *stream);

// Ends the stream and frees it; `stream` may not be used again. A compressing
// stream that received data first emits the rest of its output (and the gzip
// trailer); one that never received data emits nothing. Returns 0, the first
// callback failure (ZStreamIOError) or zlib's error.
BREVANE_API int32_t CloseZStream(ZStream *stream);

#endif
