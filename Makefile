# Thin wrapper over CMake. `build` holds the program alone, so `make run`
# and `make install` need no test framework; the tests build in their own
# directories.
BUILD ?= build
TEST_BUILD ?= build-test
SAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
DEB_BUILD ?= build-deb
FUZZ_BUILD ?= build-fz
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)
FUZZ_CXX ?= clang++
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: all build run test check deb clean fuzz install uninstall bench

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DNATJOIN_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target natjoin

run: build
	$(BUILD)/natjoin examples/demo.txt $(BUILD)/demo.out
	cat $(BUILD)/demo.out

# The suite through CTest in a Release build, then the tests it skipped
# and why.
test:
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(TEST_BUILD) -j $(JOBS)
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS)
	sh tests/skipped.sh $(TEST_BUILD)

# What CI runs: the suite as `make test` runs it, then again under
# AddressSanitizer and UBSan, and under ThreadSanitizer; after each run,
# the tests it skipped and why.
check: test
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DNATJOIN_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)
	sh tests/skipped.sh $(SAN_BUILD)
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATJOIN_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)
	sh tests/skipped.sh $(TSAN_BUILD)

# Runs each libFuzzer target for FUZZ_SECONDS seconds on a scratch copy of
# its seed and regression corpora (fuzz/run.sh).
fuzz:
	CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATJOIN_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fejlec_fuzz sor_fuzz natjoin_fuzz
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) fejlec_fuzz sor_fuzz natjoin_fuzz

# A Debian package of the program, its gzipped manual page and copyright
# file, built by CPack from a Release build of its own; it is written to
# the top folder as natjoin_VERSION_ARCH.deb.
deb:
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DNATJOIN_TESTS=OFF -DNATJOIN_DEB=ON
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && cpack -G DEB -D CPACK_OUTPUT_FILE_PREFIX="$(CURDIR)"

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Removes what `make install` put under PREFIX (the same PREFIX, DESTDIR
# alike); it needs no build directory.
uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/natjoin $(DESTDIR)$(PREFIX)/share/man/man1/natjoin.1

# Times natjoin against SQLite and DuckDB and checks their results agree
# (see bench/run.py; SCALE=0.05 for a quick trial).
bench:
	BENCH_BUILD=$(BENCH_BUILD) bash bench/bench.sh

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) \
	  $(BENCH_BUILD) $(DEB_BUILD)
	rm -f natjoin_*.deb
