// The deflate stream helper through its C interface, as managed code calls
// it: round trips against zlib used directly, the transfer callback's block
// sizes and call counts, the end of the read side, and the documented codes
// for bad arguments, corrupt input and failing callbacks.
#include "zlib-helper.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Compressible but not trivial: words from a small vocabulary mixed with
// stretches of noise, from a fixed seed.
Bytes sample(size_t size, uint32_t seed = 1)
{
  static const char *const words[] = {"zone ", "stream ", "block ", "managed ", "native ", "4096 ", "\n"};
  Bytes out;
  out.reserve(size);
  uint32_t x = seed;
  while (out.size() < size) {
    x = x * 1664525u + 1013904223u;
    if ((x >> 28) == 0) {
      for (int i = 0; i < 16 && out.size() < size; i++) {
        x = x * 1664525u + 1013904223u;
        out.push_back(static_cast<uint8_t>(x >> 24));
      }
    } else {
      const char *w = words[(x >> 16) % 7];
      for (; *w != 0 && out.size() < size; w++)
        out.push_back(static_cast<uint8_t>(*w));
    }
  }
  return out;
}

// Random bytes from `alphabet` symbols starting at `first`.
Bytes noise(size_t size, unsigned alphabet = 256, uint8_t first = 0)
{
  Bytes out(size);
  uint32_t x = 7;
  for (auto &b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(first + (x >> 24) % alphabet);
  }
  return out;
}

int window_bits(bool gzip)
{
  return gzip ? 31 : -15;
}

// zlib used directly, with the helper's parameters.
Bytes zlib_compress(const Bytes &data, bool gzip)
{
  z_stream z = {};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits(gzip), 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef *>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The zlib status at the end (Z_STREAM_END when the data was complete).
int zlib_decompress(const Bytes &data, bool gzip, Bytes *out)
{
  z_stream z = {};
  EXPECT_EQ(inflateInit2(&z, window_bits(gzip)), Z_OK);
  z.next_in = const_cast<Bytef *>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  uint8_t block[16384];
  while (status == Z_OK) {
    z.next_out = block;
    z.avail_out = sizeof block;
    status = inflate(&z, Z_NO_FLUSH);
    out->insert(out->end(), block, block + (sizeof block - z.avail_out));
    if (status == Z_OK && z.avail_in == 0 && z.avail_out != 0)
      break;
  }
  inflateEnd(&z);
  return status;
}

// What a compressing stream hands to managed code. Calls numbered from
// fail_first to fail_last fail.
struct Sink {
  Bytes bytes;
  std::vector<int32_t> blocks;
  int fail_first = -1, fail_last = -1;
  void *seen_handle = nullptr;

  static int32_t transfer(uint8_t *data, int32_t length, void *handle)
  {
    auto *s = static_cast<Sink *>(handle);
    s->seen_handle = handle;
    int call = static_cast<int>(s->blocks.size());
    s->blocks.push_back(length);
    if (call >= s->fail_first && call <= s->fail_last)
      return -1;
    s->bytes.insert(s->bytes.end(), data, data + length);
    return length;
  }
};

// Compressed input for a decompressing stream, at most `chunk` bytes a call.
// From call number fail_from on, the callback answers `failure`.
struct Source {
  Source() = default;
  explicit Source(Bytes input) : bytes(std::move(input)) {}

  Bytes bytes;
  size_t offset = 0;
  size_t chunk = ZStreamBlockSize;
  std::vector<int32_t> requested;
  int fail_from = -1;
  int32_t failure = -1;

  static int32_t transfer(uint8_t *data, int32_t length, void *handle)
  {
    auto *s = static_cast<Source *>(handle);
    int call = static_cast<int>(s->requested.size());
    s->requested.push_back(length);
    if (s->fail_from >= 0 && call >= s->fail_from)
      return s->failure;
    size_t n = std::min({s->chunk, static_cast<size_t>(length), s->bytes.size() - s->offset});
    if (n > 0) // the stream may offer no buffer when it wants nothing
      memcpy(data, s->bytes.data() + s->offset, n);
    s->offset += n;
    return static_cast<int32_t>(n);
  }
};

// Writes `data` in pieces of `piece` bytes; the result of the first write
// that does not accept its whole piece, else the piece length.
int32_t write_all(ZStream *zs, const Bytes &data, size_t piece)
{
  for (size_t at = 0; at < data.size(); at += piece) {
    int32_t n = static_cast<int32_t>(std::min(piece, data.size() - at));
    int32_t r = WriteZStream(zs, data.data() + at, n);
    if (r != n)
      return r;
  }
  return 0;
}

// Reads until a result <= 0, which it returns.
int32_t read_all(ZStream *zs, size_t piece, Bytes *out)
{
  Bytes block(piece);
  for (;;) {
    int32_t r = ReadZStream(zs, block.data(), static_cast<int32_t>(piece));
    if (r <= 0)
      return r;
    EXPECT_LE(static_cast<size_t>(r), piece);
    out->insert(out->end(), block.begin(), block.begin() + r);
  }
}

uint32_t le32(const uint8_t *p)
{
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

TEST(ZStream, CreateNeedsACallback)
{
  EXPECT_EQ(CreateZStream(1, true, nullptr, nullptr), nullptr);
  EXPECT_EQ(CreateZStream(0, false, nullptr, nullptr), nullptr);
}

TEST(ZStream, BadArgumentsGiveTheArgumentError)
{
  Sink sink;
  Source source;
  ZStream *enc = CreateZStream(1, true, Sink::transfer, &sink);
  ZStream *dec = CreateZStream(0, true, Source::transfer, &source);
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(dec, nullptr);
  uint8_t buf[16] = {};
  struct Case {
    const char *what;
    int32_t result;
  } cases[] = {
      {"read, null stream", ReadZStream(nullptr, buf, 16)},
      {"read, null buffer", ReadZStream(dec, nullptr, 16)},
      {"read, negative length", ReadZStream(dec, buf, -1)},
      {"read, most negative length", ReadZStream(dec, buf, INT32_MIN)},
      {"write, null stream", WriteZStream(nullptr, buf, 16)},
      {"write, null buffer", WriteZStream(enc, nullptr, 16)},
      {"write, negative length", WriteZStream(enc, buf, -1)},
      {"write, most negative length", WriteZStream(enc, buf, INT32_MIN)},
      {"flush, null stream", Flush(nullptr)},
      {"close, null stream", CloseZStream(nullptr)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.result, ZStreamArgumentError) << c.what;
  EXPECT_TRUE(sink.blocks.empty());
  EXPECT_TRUE(source.requested.empty());
  // Both streams are untouched: nothing was written, nothing was read.
  EXPECT_EQ(CloseZStream(enc), 0);
  EXPECT_EQ(CloseZStream(dec), 0);
  EXPECT_TRUE(sink.blocks.empty());
}

TEST(ZStream, EachSideRefusesTheOtherSidesCall)
{
  Sink sink;
  Source source{sample(100)};
  ZStream *enc = CreateZStream(1, false, Sink::transfer, &sink);
  ZStream *dec = CreateZStream(0, false, Source::transfer, &source);
  uint8_t buf[16] = {};
  EXPECT_EQ(ReadZStream(enc, buf, 16), Z_STREAM_ERROR);
  EXPECT_EQ(WriteZStream(dec, buf, 16), Z_STREAM_ERROR);
  EXPECT_EQ(Flush(dec), 0);
  EXPECT_EQ(CloseZStream(enc), 0);
  EXPECT_EQ(CloseZStream(dec), 0);
  EXPECT_TRUE(sink.blocks.empty());
  EXPECT_TRUE(source.requested.empty());
}

TEST(ZStream, AStreamThatReceivedNothingWritesNothing)
{
  for (bool gzip : {true, false}) {
    Sink sink;
    ZStream *enc = CreateZStream(1, gzip, Sink::transfer, &sink);
    uint8_t byte = 0;
    EXPECT_EQ(WriteZStream(enc, &byte, 0), 0);
    EXPECT_EQ(Flush(enc), 0);
    EXPECT_EQ(CloseZStream(enc), 0);
    EXPECT_TRUE(sink.blocks.empty()) << "gzip " << gzip;
  }
}

TEST(ZStream, CompressedOutputDecompressesWithZlib)
{
  const size_t sizes[] = {1, 100, 4095, 4096, 4097, 65536, 3 * 1024 * 1024 + 5};
  const size_t pieces[] = {4096, 1000, SIZE_MAX};
  for (bool gzip : {true, false})
    for (size_t size : sizes)
      for (size_t piece : pieces) {
        SCOPED_TRACE("gzip " + std::to_string(gzip) + ", size " + std::to_string(size) + ", piece " +
                     std::to_string(piece));
        Bytes data = sample(size);
        Sink sink;
        ZStream *enc = CreateZStream(1, gzip, Sink::transfer, &sink);
        ASSERT_NE(enc, nullptr);
        ASSERT_EQ(write_all(enc, data, std::min(piece, size)), 0);
        ASSERT_EQ(CloseZStream(enc), 0);
        EXPECT_EQ(sink.seen_handle, &sink);
        // Full blocks while compressing, then the rest in one short block.
        ASSERT_FALSE(sink.blocks.empty());
        for (size_t i = 0; i + 1 < sink.blocks.size(); i++)
          ASSERT_EQ(sink.blocks[i], ZStreamBlockSize) << "block " << i;
        EXPECT_GT(sink.blocks.back(), 0);
        EXPECT_LE(sink.blocks.back(), ZStreamBlockSize);

        Bytes back;
        EXPECT_EQ(zlib_decompress(sink.bytes, gzip, &back), Z_STREAM_END);
        EXPECT_TRUE(back == data);
        if (gzip) {
          ASSERT_GE(sink.bytes.size(), 18u);
          EXPECT_EQ(sink.bytes[0], 0x1f);
          EXPECT_EQ(sink.bytes[1], 0x8b);
          EXPECT_EQ(sink.bytes[2], 8); // deflate
          const uint8_t *trailer = sink.bytes.data() + sink.bytes.size() - 8;
          EXPECT_EQ(le32(trailer), crc32(0, data.data(), static_cast<uInt>(data.size())));
          EXPECT_EQ(le32(trailer + 4), static_cast<uint32_t>(data.size()));
        } else {
          Bytes ignored;
          EXPECT_EQ(zlib_decompress(sink.bytes, true, &ignored), Z_DATA_ERROR) << "raw output has no gzip header";
        }
      }
}

TEST(ZStream, DecompressesWhatZlibCompressed)
{
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 3 * 1024 * 1024 + 5};
  const size_t reads[] = {1, 1000, 4096, 1 << 20};
  const size_t chunks[] = {4096, 7};
  for (bool gzip : {true, false})
    for (size_t size : sizes)
      for (size_t read : reads)
        for (size_t chunk : chunks) {
          if (read == 1 && size > 65536)
            continue; // a byte at a time adds nothing past the first blocks
          SCOPED_TRACE("gzip " + std::to_string(gzip) + ", size " + std::to_string(size) + ", read " +
                       std::to_string(read) + ", chunk " + std::to_string(chunk));
          Bytes data = sample(size, static_cast<uint32_t>(size));
          Source source{zlib_compress(data, gzip)};
          source.chunk = chunk;
          ZStream *dec = CreateZStream(0, gzip, Source::transfer, &source);
          ASSERT_NE(dec, nullptr);
          Bytes back;
          EXPECT_EQ(read_all(dec, read, &back), 0);
          EXPECT_TRUE(back == data);
          for (int32_t asked : source.requested)
            ASSERT_EQ(asked, ZStreamBlockSize);
          // Ended: reads give 0 without asking for more, writes the I/O error.
          size_t calls = source.requested.size();
          uint8_t buf[8];
          EXPECT_EQ(ReadZStream(dec, buf, sizeof buf), 0);
          EXPECT_EQ(WriteZStream(dec, buf, sizeof buf), ZStreamIOError);
          EXPECT_EQ(source.requested.size(), calls);
          EXPECT_EQ(CloseZStream(dec), 0);
        }
}

TEST(ZStream, NoInputYetIsNotTheEnd)
{
  Source source;
  ZStream *dec = CreateZStream(0, true, Source::transfer, &source);
  uint8_t buf[64];
  EXPECT_EQ(ReadZStream(dec, buf, sizeof buf), 0);
  EXPECT_EQ(ReadZStream(dec, buf, sizeof buf), 0);
  EXPECT_EQ(source.requested.size(), 2u); // asked again: the stream has not ended
  // The compressed data may still arrive.
  Bytes data = sample(300);
  source.bytes = zlib_compress(data, true);
  Bytes back;
  EXPECT_EQ(read_all(dec, 64, &back), 0);
  EXPECT_TRUE(back == data);
  EXPECT_EQ(ReadZStream(dec, buf, 0), 0);
  EXPECT_EQ(CloseZStream(dec), 0);
}

TEST(ZStream, ReadingZeroBytesTakesNoInput)
{
  Source source{zlib_compress(sample(100), false)};
  ZStream *dec = CreateZStream(0, false, Source::transfer, &source);
  uint8_t buf[1];
  EXPECT_EQ(ReadZStream(dec, buf, 0), 0);
  EXPECT_TRUE(source.requested.empty());
  EXPECT_EQ(CloseZStream(dec), 0);
}

TEST(ZStream, CorruptInputGivesTheDataError)
{
  Bytes gz = zlib_compress(sample(20000), true);
  Bytes raw = zlib_compress(sample(20000), false);
  Bytes bad_magic = gz, bad_body = gz, bad_crc = gz;
  bad_magic[1] ^= 0xff;
  for (size_t i = 100; i < 140; i++)
    bad_body[i] ^= 0x5a;
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  struct Case {
    const char *what;
    Bytes input;
    bool gzip;
  } cases[] = {
      {"gzip, wrong magic", bad_magic, true},  {"gzip, damaged body", bad_body, true},
      {"gzip, wrong checksum", bad_crc, true}, {"raw data read as gzip", raw, true},
      {"gzip data read as raw", gz, false},    {"raw, invalid block type", Bytes(64, 0xff), false},
  };
  for (const Case &c : cases) {
    Source source{c.input};
    ZStream *dec = CreateZStream(0, c.gzip, Source::transfer, &source);
    Bytes ignored;
    EXPECT_EQ(read_all(dec, 4096, &ignored), Z_DATA_ERROR) << c.what;
    uint8_t buf[64];
    EXPECT_EQ(ReadZStream(dec, buf, sizeof buf), Z_DATA_ERROR) << c.what << ", read again";
    EXPECT_EQ(CloseZStream(dec), 0) << c.what;
  }
}

// Input that stops early, because it was cut short or because the callback
// failed, ends the stream after the bytes it did give.
TEST(ZStream, InputEndingEarlyEndsTheStream)
{
  Bytes data = sample(200000);
  for (bool gzip : {true, false}) {
    Bytes packed = zlib_compress(data, gzip);
    struct Case {
      const char *what;
      Bytes input;
      int fail_from;
      int32_t failure;
    } cases[] = {
        {"cut in half", Bytes(packed.begin(), packed.begin() + packed.size() / 2), -1, 0},
        {"callback fails at once", packed, 0, -1},
        {"callback fails after two blocks", packed, 2, -1},
        {"callback fails with the most negative count", packed, 3, INT32_MIN},
        {"callback claims more than the block holds", packed, 1, ZStreamBlockSize + 1},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", gzip " + std::to_string(gzip));
      Source source{c.input};
      source.fail_from = c.fail_from;
      source.failure = c.failure;
      ZStream *dec = CreateZStream(0, gzip, Source::transfer, &source);
      Bytes back;
      EXPECT_EQ(read_all(dec, 10000, &back), 0);
      EXPECT_LT(back.size(), data.size());
      EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
      uint8_t buf[8];
      EXPECT_EQ(ReadZStream(dec, buf, sizeof buf), 0);
      EXPECT_EQ(CloseZStream(dec), 0);
    }
  }
}

TEST(ZStream, FailingWriteCallbackGivesTheIOError)
{
  // Incompressible data leaves several blocks for the close to emit.
  Bytes data = noise(200000);
  Sink probe;
  ZStream *enc = CreateZStream(1, true, Sink::transfer, &probe);
  ASSERT_EQ(WriteZStream(enc, data.data(), static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  int written_blocks = static_cast<int>(probe.blocks.size());
  ASSERT_EQ(CloseZStream(enc), 0);
  int close_blocks = static_cast<int>(probe.blocks.size()) - written_blocks;
  ASSERT_GE(close_blocks, 2);

  struct Case {
    const char *what;
    int fail_first, fail_last;
    int32_t write_result, close_result;
  } cases[] = {
      {"first block of the write", 0, 0, ZStreamIOError, 0},
      {"every block", 0, 1 << 30, ZStreamIOError, ZStreamIOError},
      {"first block of the close", written_blocks, written_blocks, static_cast<int32_t>(data.size()), ZStreamIOError},
      {"last block of the close", written_blocks + close_blocks - 1, written_blocks + close_blocks - 1,
       static_cast<int32_t>(data.size()), ZStreamIOError},
  };
  for (const Case &c : cases) {
    Sink sink;
    sink.fail_first = c.fail_first;
    sink.fail_last = c.fail_last;
    ZStream *s = CreateZStream(1, true, Sink::transfer, &sink);
    // The written buffer is gone before the stream is flushed and closed.
    auto lent = std::make_unique<Bytes>(data);
    EXPECT_EQ(WriteZStream(s, lent->data(), static_cast<int32_t>(lent->size())), c.write_result) << c.what;
    lent.reset();
    if (c.fail_first == 0)
      EXPECT_EQ(sink.blocks.size(), 1u) << c.what << ": the write stops at the failure";
    EXPECT_LE(Flush(s), 0) << c.what;
    EXPECT_EQ(CloseZStream(s), c.close_result) << c.what;
  }
}

TEST(ZStream, FlushHandsOverTheGatheredOutput)
{
  // Sixteen letters code into Huffman blocks that do not end on a transfer
  // block boundary.
  Bytes data = noise(100000, 16, 'a');
  Sink sink;
  ZStream *enc = CreateZStream(1, false, Sink::transfer, &sink);
  ASSERT_EQ(WriteZStream(enc, data.data(), static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  size_t before = sink.blocks.size();
  // The write handed over full blocks and left a partly filled one behind.
  int32_t gathered = ZStreamBlockSize - static_cast<int32_t>(enc->stream->avail_out);
  ASSERT_GE(before, 1u);
  ASSERT_GT(gathered, 0);
  ASSERT_LT(gathered, ZStreamBlockSize);
  // The flush hands that one over; a second flush has nothing to hand.
  EXPECT_EQ(Flush(enc), 0);
  ASSERT_EQ(sink.blocks.size(), before + 1);
  EXPECT_EQ(sink.blocks.back(), gathered);
  EXPECT_EQ(Flush(enc), 0);
  EXPECT_EQ(sink.blocks.size(), before + 1);
  EXPECT_EQ(CloseZStream(enc), 0);
  Bytes back;
  EXPECT_EQ(zlib_decompress(sink.bytes, false, &back), Z_STREAM_END);
  EXPECT_TRUE(back == data);
}

} // namespace
