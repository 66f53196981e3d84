# The README's entry points. Each one installs what it needs first (idempotent).
BUILD_DIR ?= build
# The unit and integration tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (`make asan`) and with ThreadSanitizer (`make tsan`), each in a build directory of its own.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
JOBS ?= $(shell nproc)
# Compiler warnings fail the build (so `make test`, and CI, never pass with one);
# `make build WERROR=OFF` looks past them while working.
WERROR ?= ON
# What `make tsan` runs: the task queue, the pools, the watcher, the HTTP/2 server and the native player's
# runtime and commands.
TSAN_TESTS ?= TaskQueue|Pool|DirectoryWatcher|InotifyHub|Http2|NativeVideoRuntime|NativeVideoCommands|SvpBridge
# What `make asan` leaves out: the tests that measure the process's own memory (the sanitizers' shadow memory and
# quarantine are no measure of it).
# The sanitizer builds keep line tables only: enough for their reports' stack traces, and much quicker to build.
LINE_TABLES := -O2 -g1 -DNDEBUG
ASAN_EXCLUDE ?= SpooledBodies.LargeBodiesGoToAFileOverEveryProtocol|OnlinePublications.ALargeFileIsHashedInPiecesNotHeldWhole|OnlineDelivery.ALargeFileGoesToTwoBoardsWithoutBeingHeldInMemory|OnlineUpload.MemoryStaysFlatForALargeFile|AppUpdatePackage.LargePackageStreamsInBoundedMemory
# Compiler-cache entries name paths relative to this checkout, so that a fresh clone anywhere reuses them.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# A private Node (installed by scripts/install-deps when the system's is too old) comes first.
export PATH := $(CURDIR)/.cache/node/node_modules/.bin:$(PATH)

.PHONY: deps configure build run test asan tsan bench clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARSH_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/quillmarsh $(ARGS)

# Every test, then the unit and integration tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
# The benchmarks are built too (not run), so none of them falls behind the code.
test: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quillmarsh_benchmarks
	cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure
	@$(MAKE) --no-print-directory asan

# Only the binary of the unit and integration tests (and the server it starts) is built here.
asan: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARSH_SANITIZE=address,undefined \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(LINE_TABLES)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(LINE_TABLES)" >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS) --target quillmarsh_tests
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest -j $(JOBS) -L core -E '$(ASAN_EXCLUDE)' --output-on-failure

tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARSH_SANITIZE=thread \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(LINE_TABLES)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(LINE_TABLES)" >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target quillmarsh_tests
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest -j $(JOBS) -L core -R '$(TSAN_TESTS)' --output-on-failure

# Benchmarks that start the program bring their own X server; each one fails loudly.
bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quillmarsh_benchmarks
	QUILLMARSH_BINARY=$(BUILD_DIR)/quillmarsh bench/http/run
	$(BUILD_DIR)/bench/quillmarsh_bench_queue
	BUILD_DIR=$(BUILD_DIR) bench/gallery
	BUILD_DIR=$(BUILD_DIR) bench/tags
	BUILD_DIR=$(BUILD_DIR) bench/collections
	BUILD_DIR=$(BUILD_DIR) bench/music
	BUILD_DIR=$(BUILD_DIR) bench/page-gallery
	BUILD_DIR=$(BUILD_DIR) bench/page-music
	$(BUILD_DIR)/bench/quillmarsh_bench_import
	$(BUILD_DIR)/bench/quillmarsh_bench_scan
	$(BUILD_DIR)/bench/quillmarsh_bench_multipart
	BUILD_DIR=$(BUILD_DIR) bench/watch-burst
	BUILD_DIR=$(BUILD_DIR) bench/memory/run
	$(BUILD_DIR)/bench/quillmarsh_bench_verify
	BUILD_DIR=$(BUILD_DIR) bench/metadata/run
	$(BUILD_DIR)/bench/quillmarsh_bench_adjust
	BUILD_DIR=$(BUILD_DIR) bench/batch-move
	BUILD_DIR=$(BUILD_DIR) bench/transcode
	BUILD_DIR=$(BUILD_DIR) bench/watch-history
	BUILD_DIR=$(BUILD_DIR) bench/migration/run
	BUILD_DIR=$(BUILD_DIR) bench/addons/run
	BUILD_DIR=$(BUILD_DIR) bench/addon-install/run
	bench/create-controller/run
	BUILD_DIR=$(BUILD_DIR) bench/create-studio/run
	BUILD_DIR=$(BUILD_DIR) bench/create-import/run
	BUILD_DIR=$(BUILD_DIR) bench/desktop-commands/run
	BUILD_DIR=$(BUILD_DIR) bench/enrichment/run
	BUILD_DIR=$(BUILD_DIR) bench/tag-files/run
	BUILD_DIR=$(BUILD_DIR) bench/tag-files/model_download_run
	bench/sidecars/run
	BUILD_DIR=$(BUILD_DIR) bench/share-cast/run
	BUILD_DIR=$(BUILD_DIR) bench/smooth-motion/run
	BUILD_DIR=$(BUILD_DIR) bench/subtitles/run
	BUILD_DIR=$(BUILD_DIR) bench/native-video-session/run
	BUILD_DIR=$(BUILD_DIR) bench/native-video/run
	BUILD_DIR=$(BUILD_DIR) bench/svp-control/run
	BUILD_DIR=$(BUILD_DIR) bench/online/run

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR)
