# Front door: CMake presets and Ninja do the work, in build/ (and build-*/ for
# the sanitized and fuzzing trees).
PREFIX       ?= /usr/local
FUZZ_SECONDS ?= 60
SOURCES       = main.cpp foo/sum.cpp $(wildcard console/*.cpp)

.PHONY: all add run test install sanitize fuzz lint clean

all: add

# The program alone needs no test library; a tree that has the tests keeps them.
add:
	@test -f build/build.ninja || cmake --preset default -DADD_TESTS=OFF
	cmake --build build --target add

run: add
	./build/add

# Everything, and every test but those labelled long (they take minutes).
test:
	cmake --preset default -DADD_TESTS=ON
	cmake --build --preset default
	ctest --preset default

install: add
	cmake --install build --prefix $(PREFIX)

# The whole suite again, against an add built with ASan and UBSan.
sanitize:
	cmake --preset sanitize
	cmake --build --preset sanitize
	ctest --preset sanitize

# A bounded run of the reader's fuzzer from the seeds in fuzz/corpus.
fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz
	mkdir -p build-fuzz/corpus
	build-fuzz/fuzz/operand_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	  -rss_limit_mb=4096 -artifact_prefix=build-fuzz/ -print_final_stats=1 \
	  build-fuzz/corpus fuzz/corpus

lint:
	@test -f build/compile_commands.json || cmake --preset default -DADD_TESTS=OFF
	clang-tidy -p build --quiet $(SOURCES)
	cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
	  --library=googletest --error-exitcode=1 --inline-suppr --quiet -I . -I tests \
	  main.cpp foo console tests fuzz
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-sanitize build-fuzz
