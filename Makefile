# Thin wrapper over CMake; the README's commands live here.
BUILD ?= build
JOBS  ?= $(shell nproc)
# Most tests wait on sandboxes, sockets and timers rather than the CPU.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))

.PHONY: deps configure program build run test test-sanitize cross-test bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

# The program alone: a first `make run` does not wait for the tests.
program: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tovrask

# The program, the tests and their tools (the web page's checks need npm
# packages; the program alone does not).
build: configure
	@bash tests/luci/install-npm.sh
	@cmake --build $(BUILD) -j $(JOBS)

run: program
	$(BUILD)/tovrask gen --links examples/links.txt

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# The same tests on a build with address and undefined-behaviour sanitizers.
test-sanitize: deps
	@cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DTOVRASK_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS)

# Other CPUs (outside CI: slow, and it installs cross compilers): builds the
# program and the unit tests for armhf and s390x (big-endian) and runs the
# unit tests under qemu-user.
cross-test:
	@bash scripts/cross-test.sh

bench: build
	bash bench/gen/run.sh
	bash bench/nodes/run.sh
	bash bench/sub/run.sh

clean:
	rm -rf $(BUILD) build-cross-*

# The LuCI pages: installs Chromium (large, so not part of deps) and runs
# their tests; the browser tests need LUCI_WWW, the LuCI client runtime.
.PHONY: test-luci
test-luci: build
	@bash tests/luci/install-browser.sh
	cd $(BUILD) && ctest --output-on-failure -R '^luci\.'
