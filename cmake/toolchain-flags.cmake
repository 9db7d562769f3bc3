# Flags every target of the host shares, as one interface target so that
# each target opts in explicitly.
add_library(brevane_flags INTERFACE)

# GNU Objective-C runtime and GNUstep Base. The runtime's objc/ headers live in
# GCC's private include directory; it goes last so that clang's own builtin
# headers win and our platform/include wrappers can include_next the originals.
set(BREVANE_GCC_INCLUDE /usr/lib/gcc/x86_64-linux-gnu/12/include)
target_include_directories(brevane_flags INTERFACE
  ${CMAKE_SOURCE_DIR}/platform/include
  /usr/include/GNUstep)
target_compile_options(brevane_flags INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  -fvisibility=hidden
  "SHELL:-idirafter ${BREVANE_GCC_INCLUDE}"
  $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-runtime=gcc -fobjc-exceptions -fexceptions -fconstant-string-class=NSConstantString -Wno-objc-root-class>
  $<$<COMPILE_LANGUAGE:ASM>:-Wa,--noexecstack>)
target_compile_definitions(brevane_flags INTERFACE
  $<$<COMPILE_LANGUAGE:OBJCXX,CXX,C>:GNUSTEP GNUSTEP_BASE_LIBRARY=1 GNU_RUNTIME=1 _NATIVE_OBJC_EXCEPTIONS>)
target_link_libraries(brevane_flags INTERFACE gnustep-base objc PkgConfig::MONO pthread dl)

# Blocks, for the targets whose sources write block literals. The blocks
# runtime is the system's; Foundation defines a second one (see
# platform/block-runtime.h).
add_library(brevane_blocks INTERFACE)
target_compile_options(brevane_blocks INTERFACE $<$<COMPILE_LANGUAGE:OBJCXX,CXX,C>:-fblocks>)
target_link_libraries(brevane_blocks INTERFACE BlocksRuntime)

# AddressSanitizer and UndefinedBehaviorSanitizer over everything the host
# builds (make test-asan). Stack instrumentation stays off: Mono's unwinder
# leaves instrumented frames without clearing their redzones, which later
# reads as bogus stack-buffer overflows.
option(BREVANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(BREVANE_SANITIZE)
  target_compile_options(brevane_flags INTERFACE
    "$<$<COMPILE_LANGUAGE:OBJCXX,CXX,C>:-fsanitize=address,undefined;-fno-sanitize-recover=undefined;-fno-omit-frame-pointer>"
    "$<$<COMPILE_LANGUAGE:OBJCXX,CXX,C>:SHELL:-mllvm -asan-stack=0>")
  target_link_options(brevane_flags INTERFACE -fsanitize=address,undefined)
endif()
