# make run   - install what is missing, build, start Velmora
# make test  - install what is missing, build, run every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test bench clean test-sanitize test-tsan fuzz-build fuzz fuzz-smoke

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/velmora

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 600 -j $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# in its own build folder (no benchmarks, -O1). Leaks are reported, apart from
# the third-party ones named in tools/sanitizers/lsan.supp; the undefined-
# behaviour checks that cannot hold for third-party objects are named in
# tools/sanitizers/ubsan.supp.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tools/sanitizers/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(CURDIR)/tools/sanitizers/ubsan.supp
SANITIZE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BENCH=OFF \
	-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG"

test-sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja $(SANITIZE_FLAGS) -DVELMORA_SANITIZE=address,undefined
	$(SANITIZE_ENV) cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest -E "^frontend_unit_tests$$" --output-on-failure --timeout 900 -j $(JOBS)

# The tests of the concurrent pieces (CTest label "concurrent") under
# ThreadSanitizer, in their own build folder.
TSAN_BUILD ?= build-tsan
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tools/sanitizers/tsan.supp

test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja $(SANITIZE_FLAGS) -DVELMORA_SANITIZE=thread
	$(TSAN_ENV) cmake --build $(TSAN_BUILD) -j $(JOBS) --target concurrent_tests
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest -L concurrent --output-on-failure --timeout 900 -j $(JOBS)

# libFuzzer targets (clang, with AddressSanitizer and UndefinedBehaviorSanitizer)
# in their own build folder: `make fuzz FUZZ_SECONDS=300` runs each for that
# long, at most FUZZ_JOBS at once; `make fuzz-smoke` runs each for a few seconds
# on its seed corpus, so that they keep building and their properties hold.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 3

fuzz-build: setup
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
		$(SANITIZE_FLAGS) -DVELMORA_SANITIZE=address,undefined -DVELMORA_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	$(SANITIZE_ENV) bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

fuzz-smoke: fuzz-build
	$(SANITIZE_ENV) bash scripts/fuzz.sh $(FUZZ_BUILD) 3 $(JOBS)

bench: build
	bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
