// A CallState as the common entry point saves it, over a fake caller stack,
// and a reader that hands its arguments out through the x86-64 iterator:
// the fixture of the layer's tests. Integer registers hold 0x1000 + index
// (rdi = 0), stack words 0x2000 + index.
#ifndef BREVANE_TESTS_X86_64_FRAME_H
#define BREVANE_TESTS_X86_64_FRAME_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "trampolines-x86_64.h"

namespace x86_64_test {

// What the SSE registers hold: the doubles 100 + r (whole values to read
// back), or bytes 0x10 * r + b, distinct in every lane and register.
enum class SseFill { Doubles, Bytes };

struct Frame {
  alignas(16) CallState state = {};
  uint64_t stack[32] = {};

  explicit Frame(int32_t kind = TrampolineKindNormal, SseFill fill = SseFill::Doubles)
  {
    state.kind = static_cast<uint64_t>(kind);
    state.stack_args = reinterpret_cast<uint8_t *>(stack);
    for (int i = 0; i < 6; i++)
      state.gpr[i] = 0x1000 + i; // rdi .. r9
    for (int r = 0; r < 8; r++) {
      if (fill == SseFill::Bytes) {
        for (int b = 0; b < 16; b++)
          state.xmm[r][b] = static_cast<uint8_t>(0x10 * r + b);
      } else {
        double d = 100 + r;
        memcpy(state.xmm[r], &d, 8);
      }
    }
    for (int i = 0; i < 32; i++)
      stack[i] = 0x2000 + i;
  }
};

struct Reader {
  Frame &frame;
  ParamIterator it;
  explicit Reader(Frame &f) : frame(f), it{&f.state, 0, 0, nullptr}
  {
    GCHandle ex = 0;
    param_iter_next(IteratorStart, &it, nullptr, 0, nullptr, &ex);
  }
  // The next argument of `type`, whose slot size is `size`.
  std::vector<uint8_t> next(const char *type, size_t size)
  {
    std::vector<uint8_t> out(size < 8 ? 8 : size);
    GCHandle ex = 0;
    param_iter_next(IteratorIterate, &it, type, size, out.data(), &ex);
    EXPECT_EQ(ex, 0u) << type;
    return out;
  }
  uint64_t u64(const char *type, size_t size = 8) { return eightbyte(next(type, size), 0); }
  double f64(const char *type)
  {
    auto v = next(type, 8);
    double r;
    memcpy(&r, v.data(), 8);
    return r;
  }
  static uint64_t eightbyte(const std::vector<uint8_t> &v, int k)
  {
    uint64_t r = 0;
    memcpy(&r, v.data() + 8 * k, 8);
    return r;
  }
};

inline uint64_t xmm_low(const Frame &f, int r)
{
  uint64_t v;
  memcpy(&v, f.state.xmm[r], 8);
  return v;
}

} // namespace x86_64_test

#endif
