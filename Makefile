# The README's entry points. Each one installs what it needs first (idempotent).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# A private Node (installed by scripts/install-deps when the system's is too old) comes first.
export PATH := $(CURDIR)/.cache/node/node_modules/.bin:$(PATH)

.PHONY: deps configure build run test bench clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/quillmarsh $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure

bench: build
	QUILLMARSH_BINARY=$(BUILD_DIR)/quillmarsh bench/http/run
	$(BUILD_DIR)/bench/quillmarsh_bench_queue
	BUILD_DIR=$(BUILD_DIR) bench/gallery
	BUILD_DIR=$(BUILD_DIR) bench/page-gallery
	$(BUILD_DIR)/bench/quillmarsh_bench_import
	$(BUILD_DIR)/bench/quillmarsh_bench_scan
	$(BUILD_DIR)/bench/quillmarsh_bench_multipart

clean:
	rm -rf $(BUILD_DIR)
