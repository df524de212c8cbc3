# Front door: CMake and Ninja do the work in build/.
BUILD       ?= build
PREFIX      ?= /usr/local
CMAKE_FLAGS ?=
CONFIGURE    = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

.PHONY: all add run test install clean

all: add

# The program alone needs no test library; a tree that has the tests keeps them.
add:
	@test -f $(BUILD)/build.ninja || $(CONFIGURE) -DADD_TESTS=OFF
	cmake --build $(BUILD) --target add

run: add
	./$(BUILD)/add

# Everything, every test but those labelled long (they take minutes).
test:
	$(CONFIGURE) -DADD_TESTS=ON
	cmake --build $(BUILD)
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -LE long

install: add
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
