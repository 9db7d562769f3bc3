# Every target first installs what the build needs (quietly when present).
MAKEFLAGS += --no-print-directory
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CLANG = /usr/bin/clang
CLANGXX = /usr/bin/clang++

.PHONY: setup configure build test test-asan demo bench clean

setup:
	@./scripts/setup-deps

configure: setup
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_C_COMPILER=$(CLANG) -DCMAKE_CXX_COMPILER=$(CLANGXX) \
	  -DCMAKE_OBJCXX_COMPILER=$(CLANGXX) -DCMAKE_ASM_COMPILER=$(CLANG) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 300 -j $(JOBS)

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# in its own build directory. Mono handles SIGSEGV itself (null references)
# and the runtimes it hosts keep their allocations for the process's life, so
# the sanitizers leave segmentation faults and leak checks alone.
ASAN_BUILD_DIR ?= build-asan
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:detect_odr_violation=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-asan: setup
	@cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_C_COMPILER=$(CLANG) -DCMAKE_CXX_COMPILER=$(CLANGXX) \
	  -DCMAKE_OBJCXX_COMPILER=$(CLANGXX) -DCMAKE_ASM_COMPILER=$(CLANG) -DBREVANE_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	cd $(ASAN_BUILD_DIR) && $(SANITIZER_ENV) ctest --output-on-failure --timeout 300 -j $(JOBS)

demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target demo
	@./scripts/run-demo $(BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD_DIR)
