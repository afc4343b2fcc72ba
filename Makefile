# Two commands matter: `make run` starts the Adapter, `make test` passes every test. Both install what is
# missing first, each only what it needs (scripts/install-deps run | test | bench).

BUILD_DIR      ?= build
TEST_BUILD_DIR ?= build-test
FUZZ_BUILD_DIR ?= build-fuzz
RELAY_BENCH_BUILD_DIR ?= build-bench-keys
FUZZ_SECONDS   ?= 60
JOBS           ?= $(shell nproc)
CMAKE          ?= cmake
# The benches that need quiet cores run on the last two this make may use; on two cores or fewer, unpinned.
BENCH_CPUS     ?= $(shell scripts/bench-cpus)
BENCH_PIN      := $(if $(BENCH_CPUS),taskset -c $(BENCH_CPUS))
# The folder listing uses several cores for a big folder: the last four, beside the tool it is measured against.
BENCH_CPUS4    ?= $(shell scripts/bench-cpus 4)
BENCH_PIN4     := $(if $(BENCH_CPUS4),taskset -c $(BENCH_CPUS4))
# Every bench appends its figures here (bench/summary.hpp); the last step prints them as one table.
export CORVANE_BENCH_SUMMARY ?= $(abspath $(BUILD_DIR))/bench-summary.tsv

# Let ccache share results between clones in different folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps deps-test deps-bench build build-test build-fuzz run test fuzz fuzz-smoke bench bench-table clean

deps:
	@scripts/install-deps run

deps-test:
	@scripts/install-deps test

deps-bench:
	@scripts/install-deps bench

$(BUILD_DIR)/build.ninja:
	$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF

build: deps $(BUILD_DIR)/build.ninja
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS) --target corvane-adapter

run: build
	$(BUILD_DIR)/adapter/corvane-adapter

$(TEST_BUILD_DIR)/build.ninja:
	$(CMAKE) -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_UNITY=ON -DCORVANE_TEST_KEYS=ON

build-test: deps-test $(TEST_BUILD_DIR)/build.ninja
	$(CMAKE) --build $(TEST_BUILD_DIR) -j $(JOBS)

# Sanitizer reports end the test process with a failure, so they fail the run. The tests run in a network
# namespace of their own with only its loopback up: what they start can reach nothing beyond it.
test: build-test
	unshare -n sh -c 'ip link set lo up && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300'
	$(MAKE) --no-print-directory fuzz-smoke

# The fuzz targets: clang, libFuzzer, ASan and UBSan, over the readers of outside input only (fuzz/).
$(FUZZ_BUILD_DIR)/build.ninja:
	$(CMAKE) -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_FUZZ=ON

build-fuzz: deps-test $(FUZZ_BUILD_DIR)/build.ninja
	$(CMAKE) --build $(FUZZ_BUILD_DIR) -j $(JOBS)

# Each target replays fuzz/regressions/<target>/, then fuzzes for FUZZ_SECONDS from fuzz/corpus/<target>/.
fuzz: build-fuzz
	scripts/run-fuzz $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

# A few seconds each: what `make test` runs after the unit tests.
fuzz-smoke:
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=5

bench: deps-bench
	$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS) --target corvane-adapter corvane_bench_startup corvane_bench_ws_ping \
	  corvane_bench_fs_list corvane_bench_fs_search corvane_bench_plans \
	  corvane_bench_file_routes corvane_bench_index_scan \
	  corvane_bench_fs_list_load corvane_bench_replace corvane_bench_zip_entry corvane_bench_token_guess \
	  corvane_bench_s3 corvane_bench_sftp_session corvane_bench_sftp \
	  corvane_bench_discovery corvane_bench_relay_crypto corvane_bench_terminal corvane_bench_peer_push
	rm -f $(CORVANE_BENCH_SUMMARY)
	# Like the tests, in a network namespace of their own.
	unshare -n sh -c 'ip link set lo up && \
	  $(BUILD_DIR)/bench/corvane_bench_startup && \
	  $(BUILD_DIR)/bench/corvane_bench_ws_ping && \
	  $(BENCH_PIN4) $(BUILD_DIR)/bench/corvane_bench_fs_list && \
	  $(BUILD_DIR)/bench/corvane_bench_fs_search && \
	  $(BUILD_DIR)/bench/corvane_bench_plans && \
	  $(BUILD_DIR)/bench/corvane_bench_file_routes && \
	  $(BUILD_DIR)/bench/corvane_bench_index_scan && \
	  $(BUILD_DIR)/bench/corvane_bench_fs_list_load && \
	  $(BUILD_DIR)/bench/corvane_bench_replace && \
	  $(BUILD_DIR)/bench/corvane_bench_zip_entry && \
	  $(BUILD_DIR)/bench/corvane_bench_token_guess && \
	  $(BUILD_DIR)/bench/corvane_bench_s3 && \
	  $(BUILD_DIR)/bench/corvane_bench_sftp_session && \
	  $(BUILD_DIR)/bench/corvane_bench_sftp && \
	  $(BUILD_DIR)/bench/corvane_bench_discovery && \
	  $(BENCH_PIN) $(BUILD_DIR)/bench/corvane_bench_relay_crypto && \
	  $(BENCH_PIN) $(BUILD_DIR)/bench/corvane_bench_terminal && \
	  $(BENCH_PIN) $(BUILD_DIR)/bench/corvane_bench_peer_push'
	# The relay end to end signs its tickets with the tests' key: an Adapter built to trust it, in a build of its own.
	$(CMAKE) -S . -B $(RELAY_BENCH_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_TEST_KEYS=ON
	$(CMAKE) --build $(RELAY_BENCH_BUILD_DIR) -j $(JOBS) --target corvane-adapter corvane_bench_relay
	unshare -n sh -c 'ip link set lo up && $(BENCH_PIN) $(RELAY_BENCH_BUILD_DIR)/bench/corvane_bench_relay'
	@echo
	@scripts/bench-table $(CORVANE_BENCH_SUMMARY) $(BUILD_DIR)/bench-summary.md

# The table of the last `make bench` again, without running anything.
bench-table:
	@scripts/bench-table $(CORVANE_BENCH_SUMMARY) $(BUILD_DIR)/bench-summary.md

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(FUZZ_BUILD_DIR) $(RELAY_BENCH_BUILD_DIR)
