// Compression and decompression through the deflate stream helper against
// zlib called directly with the same parameters, on the same data, moving the
// compressed side in the same 4096-byte blocks.
#include "zlib-helper.h"

#include <zlib.h>

#include "ratio.h"

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t data_size = 8 << 20;
constexpr size_t piece = 64 << 10; // what a managed stream writes or reads at a time
// In zlib's numbering this is 15 for the largest (32 KiB) window plus 16 for a gzip header and
// trailer.
constexpr int window_bits = 31;    // gzip

// Text-like data with some noise, from a fixed seed.
const Bytes &data()
{
  // Built once, on the first call; the compress benchmarks call this before their loops, so
  // generation stays out of their timing.
  static const Bytes d = [] {
    static const char *const words[] = {"zone ", "stream ", "block ", "managed ", "native ", "4096 ", "\n"};
    Bytes out;
    out.reserve(data_size);
    uint32_t x = 1;
    while (out.size() < data_size) {
      x = x * 1664525u + 1013904223u;
      // The top four bits are zero in about one step of 16. That step adds 16 noise bytes and the
      // others add one word, so the data compresses, but not to almost nothing.
      if ((x >> 28) == 0)
        for (int i = 0; i < 16; i++) {
          x = x * 1664525u + 1013904223u;
          // The top byte is taken because the low bits of such a generator repeat after short
          // periods.
          out.push_back(static_cast<uint8_t>(x >> 24));
        }
      else
        for (const char *w = words[(x >> 16) % 7]; *w != 0; w++)
          out.push_back(static_cast<uint8_t>(*w));
    }
    // The last step may overshoot, by at most 15 bytes when noise starts one byte short of the
    // end.
    out.resize(data_size);
    return out;
  }();
  return d;
}

// Where compressed bytes go, as a managed stream copies them out.
struct Sink {
  Bytes bytes;
  // Bytes past this count are left over from an earlier round. Setting it to 0 restarts the sink
  // but keeps its memory, so later iterations need not grow it again.
  size_t used = 0;
  void take(const uint8_t *p, size_t n)
  {
    if (used + n > bytes.size())
      bytes.resize(used + n);
    memcpy(bytes.data() + used, p, n);
    used += n;
  }
  static int32_t transfer(uint8_t *p, int32_t n, void *handle)
  {
    static_cast<Sink *>(handle)->take(p, static_cast<size_t>(n));
    return n;
  }
};

// Where compressed bytes come from, block by block.
struct Source {
  const Bytes *bytes;
  size_t offset = 0;
  size_t give(uint8_t *p, size_t n)
  {
    // The last block is short, and from then on the result is 0, which the readers take as the end
    // of input.
    n = std::min(n, bytes->size() - offset);
    memcpy(p, bytes->data() + offset, n);
    offset += n;
    return n;
  }
  static int32_t transfer(uint8_t *p, int32_t n, void *handle)
  {
    return static_cast<int32_t>(static_cast<Source *>(handle)->give(p, static_cast<size_t>(n)));
  }
};

void zlib_compress(const Bytes &in, Sink &sink)
{
  z_stream z = {};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  uint8_t block[ZStreamBlockSize];
  z.next_out = block;
  z.avail_out = sizeof block;
  for (size_t at = 0; at < in.size(); at += piece) {
    z.next_in = const_cast<Bytef *>(in.data() + at);
    z.avail_in = static_cast<uInt>(std::min(piece, in.size() - at));
    // A block goes to the sink only when full, so a partly filled one carries over to the next
    // piece. Emptying it at once also means deflate is never called without output space.
    while (z.avail_in != 0) {
      deflate(&z, Z_NO_FLUSH);
      if (z.avail_out == 0) {
        sink.take(block, sizeof block);
        z.next_out = block;
        z.avail_out = sizeof block;
      }
    }
  }
  int status;
  do {
    // Z_OK here means the block filled before the stream was complete, so it is emptied and
    // deflate called again; Z_STREAM_END ends the loop. The first round also delivers what the
    // loop above left in the block.
    status = deflate(&z, Z_FINISH);
    sink.take(block, sizeof block - z.avail_out);
    z.next_out = block;
    z.avail_out = sizeof block;
  } while (status == Z_OK);
  deflateEnd(&z);
}

const Bytes &compressed()
{
  static const Bytes c = [] {
    Sink sink;
    zlib_compress(data(), sink);
    sink.bytes.resize(sink.used);
    return sink.bytes;
  }();
  return c;
}

void BM_helper_compress(benchmark::State &state)
{
  const Bytes &in = data();
  Sink sink;
  for (auto _ : state) {
    sink.used = 0;
    ZStream *zs = CreateZStream(1, true, Sink::transfer, &sink);
    for (size_t at = 0; at < in.size(); at += piece)
      WriteZStream(zs, in.data() + at, static_cast<int32_t>(std::min(piece, in.size() - at)));
    // Closing belongs inside the timed loop, since zlib_compress also finishes and frees its
    // stream there.
    CloseZStream(zs);
    benchmark::DoNotOptimize(sink.bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
// Only aggregates of the nine repetitions are reported, and the reporter keeps the median, so the
// printed ratio compares medians.
BENCHMARK(BM_helper_compress)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_zlib_compress(benchmark::State &state)
{
  const Bytes &in = data();
  Sink sink;
  for (auto _ : state) {
    sink.used = 0;
    zlib_compress(in, sink);
    benchmark::DoNotOptimize(sink.bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_zlib_compress)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_helper_decompress(benchmark::State &state)
{
  Bytes out(piece);
  for (auto _ : state) {
    // A new source for each iteration starts again at offset 0.
    Source source{&compressed()};
    ZStream *zs = CreateZStream(0, true, Source::transfer, &source);
    while (ReadZStream(zs, out.data(), static_cast<int32_t>(out.size())) > 0)
      benchmark::DoNotOptimize(out.data());
    CloseZStream(zs);
  }
  // Counted in uncompressed bytes, so the rates compare with those of the compress benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_size));
}
BENCHMARK(BM_helper_decompress)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_zlib_decompress(benchmark::State &state)
{
  Bytes out(piece);
  uint8_t block[ZStreamBlockSize];
  for (auto _ : state) {
    Source source{&compressed()};
    z_stream z = {};
    inflateInit2(&z, window_bits);
    int status = Z_OK;
    while (status == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      // Fills the whole 64 KiB piece before handing it on, fetching a new block only once the last
      // one is used up.
      while (z.avail_out != 0 && status == Z_OK) {
        if (z.avail_in == 0) {
          z.avail_in = static_cast<uInt>(source.give(block, sizeof block));
          z.next_in = block;
          if (z.avail_in == 0)
            break;
        }
        status = inflate(&z, Z_NO_FLUSH);
      }
      benchmark::DoNotOptimize(out.data());
      // Input that ends before the gzip trailer leaves the status at Z_OK; without this exit the
      // outer loop would never end.
      if (z.avail_in == 0 && z.avail_out != 0 && status == Z_OK)
        break;
    }
    inflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_size));
}
BENCHMARK(BM_zlib_decompress)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

// A missed target shows only in the printed line, as run_and_print_ratios returns 0 either way.
int main(int argc, char **argv)
{
  // Throughput of at least 0.95 of direct zlib: time within about 1.05 of it.
  return bench::run_and_print_ratios(
      argc, argv,
      {{"BM_helper_compress", "BM_zlib_compress", 1.05}, {"BM_helper_decompress", "BM_zlib_decompress", 1.05}});
}
