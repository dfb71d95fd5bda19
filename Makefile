# Thin wrapper over CMake.
BUILD ?= build
SAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
FUZZ_BUILD ?= build-fz
FUZZ_CXX ?= clang++
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: all build run test clean fuzz install bench

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/natjoin examples/demo.txt $(BUILD)/demo.out
	cat $(BUILD)/demo.out

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DNATJOIN_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# Runs each libFuzzer target for FUZZ_SECONDS seconds on a scratch copy of
# its seed and regression corpora (fuzz/run.sh).
fuzz:
	CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATJOIN_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fejlec_fuzz sor_fuzz natjoin_fuzz
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) fejlec_fuzz sor_fuzz natjoin_fuzz

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Times natjoin against SQLite and DuckDB and checks their results agree
# (see bench/run.py; SCALE=0.05 for a quick trial).
bench:
	bash bench/bench.sh

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
