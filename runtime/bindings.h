// The typed message-send wrappers: one converter pair per type token, one
// template per variant. The wrappers themselves are generated from
// bindings-table.txt into bindings-generated.mm, one line each.
//
// A token class `tok_T`, one per row of bindings-tokens.def (which the
// generator reads too), says how the wrapper receives or returns a managed T
// (`managed`), which native type the message takes or gives (`native`), and
// converts between them (`to_native`, `to_managed`). `memory_returned` marks
// the native results the calling convention returns through memory, which
// go through the _stret form of the native send. `Ref<tok_T>` is a pointer
// to a managed T: a native copy is passed and converted back after the send.
#ifndef BREVANE_BINDINGS_H
#define BREVANE_BINDINGS_H

#ifdef __OBJC__
#import <Foundation/Foundation.h>
#endif
#include <CoreGraphics/CoreGraphics.h>
#include <GameplayKit/GameplayKit.h>
#include <MetalPerformanceShaders/MetalPerformanceShaders.h>
#include <ModelIO/ModelIO.h>
#include <objc/message.h>
#include <simd/simd.h>

#include <stddef.h>
#include <stdint.h>

#include <tuple>
#include <type_traits>
#include <utility>

#include "brevane.h"
#include "exceptions.h"

namespace bindings {

// Managed layouts: plain arrays of elements, as the managed structures lay
// them out (so they are passed and returned exactly like those).
template <typename E, size_t N> struct Elements {
  E e[N];
};
using m_Vector2 = Elements<float, 2>;
using m_Vector2i = Elements<int32_t, 2>;
using m_Vector2d = Elements<double, 2>;
using m_Vector3 = Elements<float, 3>;
using m_Vector3i = Elements<int32_t, 3>;
using m_Vector3d = Elements<double, 3>;
using m_Vector4 = Elements<float, 4>;
using m_Vector4i = Elements<int32_t, 4>;
using m_Vector4d = Elements<double, 4>;
using m_Matrix3 = Elements<float, 9>;
using m_Matrix3x4 = Elements<float, 12>;
using m_Matrix4 = Elements<float, 16>;
using m_Matrix4d = Elements<double, 16>;
using m_Box = Elements<float, 6>;
using m_Triangle = Elements<float, 9>;
using m_Extent = Elements<int32_t, 8>;
// Complete before the exported functions return them by value.
template struct Elements<float, 2>;
template struct Elements<int32_t, 2>;
template struct Elements<double, 2>;
template struct Elements<float, 3>;
template struct Elements<int32_t, 3>;
template struct Elements<double, 3>;
template struct Elements<float, 4>;
template struct Elements<int32_t, 4>;
template struct Elements<double, 4>;
template struct Elements<float, 6>;
template struct Elements<int32_t, 8>;
template struct Elements<float, 9>;
template struct Elements<float, 12>;
template struct Elements<float, 16>;
template struct Elements<double, 16>;

struct m_MPSImageHistogramInfo {
  uint64_t number_of_histogram_entries;
  uint8_t histogram_for_alpha;
  uint8_t padding[7];
  float min_pixel_value[4];
  float max_pixel_value[4];
};
static_assert(offsetof(m_MPSImageHistogramInfo, histogram_for_alpha) == 8, "bool at byte 8");
static_assert(offsetof(m_MPSImageHistogramInfo, min_pixel_value) == 16, "minimum at byte 16");
static_assert(offsetof(m_MPSImageHistogramInfo, max_pixel_value) == 32, "maximum at byte 32");
static_assert(sizeof(m_MPSImageHistogramInfo) == 48, "48 bytes");

// Tokens passed unchanged.
template <typename T> struct Unchanged {
  using managed = T;
  using native = T;
  static constexpr bool memory_returned = false;
  static native to_native(managed value) { return value; }
  static managed to_managed(native value) { return value; }
};

// Only the low bit of a bool byte counts, in both directions: a native
// result byte with other bits set still gives 0 or 1.
template <typename T> struct LowBit {
  using managed = T;
  using native = T;
  static constexpr bool memory_returned = false;
  static native to_native(managed value) { return value & 1; }
  static managed to_managed(native value) { return value & 1; }
};

template <typename T> struct None {
  using managed = T;
  using native = T;
  static constexpr bool memory_returned = false;
};

// Converted tokens: the element mappings of the managed layouts, each pair
// in bindings.mm. Lanes with no managed element are left undefined when a
// native value is built.
template <typename Managed, typename Native, bool returned_in_memory> struct Converted {
  using managed = Managed;
  using native = Native;
  static constexpr bool memory_returned = returned_in_memory;
};

// One token class per row of bindings-tokens.def.
#define BINDINGS_PLAIN(token, type, Managed)                                                                           \
  struct tok_##token : Unchanged<type> {};
#define BINDINGS_LOW_BIT(token, type, Managed)                                                                         \
  struct tok_##token : LowBit<type> {};
#define BINDINGS_NONE(token, type, Managed)                                                                            \
  struct tok_##token : None<type> {};
#define BINDINGS_CONVERTED(token, layout, native_type, memory_returned)                                                \
  struct tok_##token : Converted<layout, native_type, memory_returned> {                                               \
    static native to_native(const managed &m);                                                                         \
    static managed to_managed(const native &n);                                                                        \
  };
#define BINDINGS_PREFIX_TOKEN(prefix, token, as)
#define BINDINGS_HAND_WRITTEN(prefix, result)
#include "bindings-tokens.def"
#undef BINDINGS_PLAIN
#undef BINDINGS_LOW_BIT
#undef BINDINGS_NONE
#undef BINDINGS_CONVERTED
#undef BINDINGS_PREFIX_TOKEN
#undef BINDINGS_HAND_WRITTEN

template <typename T> struct Ref {
};

// The native value of one argument for the duration of the send.
template <typename T> class Arg {
public:
  explicit Arg(typename T::managed value) : native_(T::to_native(value)) {}
  typename T::native get() const { return native_; }
  void write_back() {}

private:
  typename T::native native_;
};

template <typename T> class Arg<Ref<T>> {
public:
  explicit Arg(typename T::managed *target) : target_(target)
  {
    if (target != nullptr)
      native_ = T::to_native(*target);
  }
  typename T::native *get() { return target_ != nullptr ? &native_ : nullptr; }
  void write_back()
  {
    if (target_ != nullptr)
      *target_ = T::to_managed(native_);
  }

private:
  typename T::managed *target_;
  typename T::native native_;
};

template <typename T> struct ManagedParam {
  using type = typename T::managed;
};
template <typename T> struct ManagedParam<Ref<T>> {
  using type = typename T::managed *;
};
template <typename T> using managed_param = typename ManagedParam<T>::type;
template <typename T> using native_param = decltype(std::declval<Arg<T> &>().get());
template <typename R> using managed_result = typename R::managed;

// What a wrapper does with a native exception thrown by the send.
enum class Catch {
  none,       // nothing: it unwinds on
  using_mode, // brevane_process_nsexception_using_mode(e, true)
  plain,      // brevane_process_nsexception(e)
};

// Runs `send` inside the exception boundary `C`. After a handled exception
// the result is a zero value, which the caller must not rely on.
template <Catch C, typename F> inline auto guarded(F &&send) -> decltype(send())
{
  if constexpr (C == Catch::none) {
    return send();
  } else {
    using Result = decltype(send());
#ifdef __OBJC__
    @try {
      return send();
    } @catch (NSException *exception) {
      if constexpr (C == Catch::using_mode)
        brevane_process_nsexception_using_mode(exception, true);
      else
        brevane_process_nsexception(exception);
    }
#else
    static_assert(C == Catch::none, "catching wrappers are Objective-C++");
#endif
    if constexpr (!std::is_void_v<Result>)
      return Result{};
  }
}

template <typename Result, typename First, typename... P> using function_type = Result (*)(First, SEL, P...);

// One send: converts the arguments, calls the native function cast to the
// native signature (the _stret form for results returned through memory),
// writes `ref` arguments back and converts the result.
template <Catch C, typename First, typename R, typename... A>
inline managed_result<R> send_message(First first, SEL selector, managed_param<A>... args)
{
  return guarded<C>([&]() -> managed_result<R> {
    std::tuple<Arg<A>...> natives{Arg<A>(args)...};
    using Native = function_type<typename R::native, First, native_param<A>...>;
    void (*target)(void);
    if constexpr (std::is_same_v<First, id>)
      target = R::memory_returned ? reinterpret_cast<void (*)(void)>(objc_msgSend_stret)
                                  : reinterpret_cast<void (*)(void)>(objc_msgSend);
    else
      target = R::memory_returned ? reinterpret_cast<void (*)(void)>(objc_msgSendSuper_stret)
                                  : reinterpret_cast<void (*)(void)>(objc_msgSendSuper);
    auto native = reinterpret_cast<Native>(target);
    if constexpr (std::is_void_v<typename R::native>) {
      std::apply([&](auto &...arg) { native(first, selector, arg.get()...); }, natives);
      std::apply([](auto &...arg) { (arg.write_back(), ...); }, natives);
    } else {
      typename R::native result =
          std::apply([&](auto &...arg) { return native(first, selector, arg.get()...); }, natives);
      std::apply([](auto &...arg) { (arg.write_back(), ...); }, natives);
      return R::to_managed(result);
    }
  });
}

// The four variants.
template <Catch C, typename R, typename... A>
inline managed_result<R> send_plain(id receiver, SEL selector, managed_param<A>... args)
{
  return send_message<C, id, R, A...>(receiver, selector, args...);
}

template <Catch C, typename R, typename... A>
inline managed_result<R> send_super(struct objc_super *super, SEL selector, managed_param<A>... args)
{
  return send_message<C, struct objc_super *, R, A...>(super, selector, args...);
}

template <Catch C, typename R, typename... A>
inline void send_plain_stret(managed_result<R> *result, id receiver, SEL selector, managed_param<A>... args)
{
  *result = send_message<C, id, R, A...>(receiver, selector, args...);
}

template <Catch C, typename R, typename... A>
inline void send_super_stret(managed_result<R> *result, struct objc_super *super, SEL selector,
                             managed_param<A>... args)
{
  *result = send_message<C, struct objc_super *, R, A...>(super, selector, args...);
}

} // namespace bindings

// The hand-written wrappers (bindings.mm).
BREVANE_API float brevane_float_objc_msgSend(id receiver, SEL selector);
BREVANE_API float brevane_float_objc_msgSendSuper(struct objc_super *super, SEL selector);
BREVANE_API double brevane_nfloat_objc_msgSend(id receiver, SEL selector);
BREVANE_API double brevane_nfloat_objc_msgSendSuper(struct objc_super *super, SEL selector);
BREVANE_API void *brevane_IntPtr_objc_msgSend_IntPtr(id receiver, SEL selector, void *arg1);
BREVANE_API void *brevane_IntPtr_objc_msgSendSuper_IntPtr(struct objc_super *super, SEL selector, void *arg1);
BREVANE_API void *tessarine_IntPtr_objc_msgSend_IntPtr(id receiver, SEL selector, void *arg1);
BREVANE_API void *tessarine_IntPtr_objc_msgSendSuper_IntPtr(struct objc_super *super, SEL selector, void *arg1);

// `error` receives null, or a constant message on failure (the point is then
// (0, 0)); a failed load is tried again on the next call.
BREVANE_API CGPoint brevane_CGPoint__VNNormalizedFaceBoundingBoxPointForLandmarkPoint_Vector2_CGRect_nuint_nuint_string(
    bindings::m_Vector2 point, CGRect rect, uintptr_t width, uintptr_t height, const char **error);
BREVANE_API CGPoint brevane_CGPoint__VNImagePointForFaceLandmarkPoint_Vector2_CGRect_nuint_nuint_string(
    bindings::m_Vector2 point, CGRect rect, uintptr_t width, uintptr_t height, const char **error);

// The Vision look-up with the framework path as a parameter, for tests:
// returns the cached function, or loads it into `cache`; on failure stores
// the message through `error` and returns null.
void *bindings_vision_function(void **cache, const char *framework, const char *name, const char *lookup_error,
                               const char **error);

#endif
