# SPDX-License-Identifier: MIT
# Front door: CMake presets and Ninja do the work, in build/ (and build-*/ for
# the sanitized and fuzzing trees). Each target first names whatever tool it
# lacks (scripts/require), and no recipe lets a failing command through: a
# pipe fails when any of its commands does.
SHELL        := /bin/bash
.SHELLFLAGS  := -eu -o pipefail -c
PREFIX       ?= /usr/local
FUZZ_SECONDS ?= 60
SOURCES       = main.cpp foo/sum.cpp $(wildcard console/*.cpp)
VERSION      := $(shell scripts/release-info version)
REQUIRE       = @scripts/require

# The machine to build for: this one (amd64), or 64-bit ARM (arm64), built
# with Debian's cross compiler in build-arm64/ and tested under qemu.
ARCH ?= amd64
ifeq ($(ARCH),amd64)
PRESET := default
BUILD  := build
CROSS  :=
else ifeq ($(ARCH),arm64)
PRESET := arm64
BUILD  := build-arm64
CROSS  := arm64
else
$(error ARCH=$(ARCH): amd64 or arm64)
endif

# Every date in a package or a release is the commit's, unless set.
SOURCE_DATE_EPOCH ?= $(shell scripts/release-info date)
ifneq ($(SOURCE_DATE_EPOCH),)
export SOURCE_DATE_EPOCH
endif

.PHONY: all add run test install package dist check-release bench bench-short sanitize \
        fuzz lint clean

all: add

# The program alone needs no test library; a tree that has the tests keeps them.
add:
	$(REQUIRE) build $(CROSS)
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET) -DADD_TESTS=OFF
	cmake --build $(BUILD) --target add

# ./run does this without make's own lines around it.
run:
	@./run

# Everything, and every test but those labelled long (they take minutes);
# then the tests that could not run here, each with its reason.
test:
	$(REQUIRE) build test $(if $(CROSS),$(CROSS) $(CROSS)-test)
	cmake --preset $(PRESET) -DADD_TESTS=ON
	cmake --build --preset $(PRESET)
	ctest --preset $(PRESET)
	@scripts/skips $(BUILD)

# The stripped add that the package holds, and its manual page.
install:
	$(REQUIRE) build $(CROSS)
	@$(MAKE) --no-print-directory add
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

# BUILD/add_VERSION_ARCH.deb and BUILD/add-VERSION-MACHINE.tar.gz: build/
# and amd64, x86_64 here; build-arm64/ and arm64, aarch64 with ARCH=arm64.
package:
	$(REQUIRE) build package $(CROSS)
	@$(MAKE) --no-print-directory add
	scripts/package $(BUILD) $(VERSION)

# build/add-VERSION.tar.gz: the committed sources under add-VERSION/, from
# the checkout's HEAD or from the unpacked release this tree is.
dist:
	$(REQUIRE) dist
	@mkdir -p build
	@scripts/dist $(VERSION) build/add-$(VERSION).tar.gz

# The package is clean by lintian, and the same bytes come of the same
# commit built twice in two places.
check-release:
	$(REQUIRE) build package release $(CROSS)
	@$(MAKE) --no-print-directory package
	lintian --fail-on error,warning $(BUILD)/add_$(VERSION)_$(ARCH).deb
	@d=$$(mktemp -d) && $(MAKE) -s install PREFIX=$$d/prefix >/dev/null && \
	  dpkg-deb -x $(BUILD)/add_$(VERSION)_$(ARCH).deb $$d/deb && \
	  cmp $$d/prefix/bin/add $$d/deb/usr/bin/add && rm -rf $$d && \
	  echo "same: make install's bin/add and the package's usr/bin/add"
	scripts/check-reproducible $(ARCH)

# The three tables: the whole process and the per-character cost against the
# floor program, then the reader alone. bench-short only keeps them working.
BENCH_ARGS  ?=
READER_ARGS ?=
bench:
	$(REQUIRE) build bench
	cmake --preset default -DADD_BENCH=ON
	cmake --build --preset default --target add bench/all
	build/bench/process_bench --add build/add --floor build/bench/floor \
	  --also 'add, unconfined=build/bench/add_unconfined' \
	  --also 'add, unconfined, not PIE=build/bench/add_not_pie' \
	  --also 'add, unconfined and unhardened=build/bench/add_unhardened' $(BENCH_ARGS)
	@printf '\n4. The reader alone, over bytes in memory\n\n'
	build/bench/reader_bench $(READER_ARGS)

bench-short:
	$(MAKE) bench BENCH_ARGS='--runs 10 --mib 1 --char-runs 1 --token-mib 1' \
	  READER_ARGS='--benchmark_min_time=0.01'

# The whole suite again, against an add built with ASan and UBSan.
sanitize:
	$(REQUIRE) build test sanitize
	cmake --preset sanitize
	cmake --build --preset sanitize
	ctest --preset sanitize

# A bounded run of the reader's fuzzer from the seeds in fuzz/corpus.
fuzz:
	$(REQUIRE) build fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz
	mkdir -p build-fuzz/corpus
	build-fuzz/fuzz/operand_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	  -rss_limit_mb=4096 -artifact_prefix=build-fuzz/ -print_final_stats=1 \
	  build-fuzz/corpus fuzz/corpus

# clang-tidy reads g++'s flags: let clang pass over the ones it lacks.
TIDY_ARGS = --extra-arg=-Wno-unknown-warning-option \
  --extra-arg=-enable-trivial-auto-var-init-zero-knowing-it-will-be-removed-from-clang
lint:
	$(REQUIRE) build lint
	@test -f build/compile_commands.json || cmake --preset default -DADD_TESTS=OFF
	clang-tidy -p build --quiet $(TIDY_ARGS) $(SOURCES)
	cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
	  --library=googletest --error-exitcode=1 --inline-suppr --quiet -I . -I tests \
	  main.cpp foo console tests fuzz bench/process_bench.cpp bench/reader_bench.cpp
	cppcheck --enable=warning,style,performance,portability --language=c --error-exitcode=1 \
	  --quiet bench/floor.c
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-sanitize build-fuzz build-arm64
