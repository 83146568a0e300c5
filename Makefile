# Thin wrapper over CMake; the README's commands live here.
BUILD ?= build
JOBS  ?= $(shell nproc)
# Most tests wait on sandboxes, sockets and timers rather than the CPU.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))

.PHONY: deps configure program build musl busybox run test test-sanitize router-test bench clean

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

# The router's C library: a static x86-64 musl build of the program and its
# unit tests, with libcurl, mbedTLS, c-ares and RE2 built as OpenWrt builds
# them (scripts/router/; the first run builds them, later runs reuse them).
musl: deps
	@bash scripts/router/build.sh x86_64

# The routers' busyboxes (23.05, 24.10) for the package-script tests (scripts/build-busybox.sh;
# built once, cached outside the tree).
busybox: deps
	@bash scripts/build-busybox.sh 23.05 24.10 >/dev/null

# Both builds' tests; the musl build's unit tests run natively, and its
# program fetches subscriptions with the router-flavoured libcurl. The builds
# run one after the other: made side by side on 2 cores they took more CPU
# time and longer (19 min against 13 from a fresh clone).
test: build musl
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)
	cd build-router-x86_64 && ctest --output-on-failure -j $(TEST_JOBS) -R '^(unit\..*|e2e\.test_sub)$$'

# The same tests on a build with address and undefined-behaviour sanitizers.
test-sanitize: deps
	@cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DTOVRASK_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS)

# The router CPUs (outside CI: slow): static musl builds for mipsel and mips
# (24kc, little- and big-endian), aarch64 (cortex-a53) and arm (cortex-a7),
# tested under qemu-user-static; see docs/build.md. ROUTER_CPUS picks some.
router-test:
	@bash scripts/router/test.sh $(ROUTER_CPUS)

# Both builds side by side with the previous commit's programs
# (bench/README.md); tovrask_count is the program with a counting operator new.
bench: build musl
	@cmake --build $(BUILD) -j $(JOBS) --target tovrask_count
	@cmake --build build-router-x86_64 -j $(JOBS) --target tovrask_count
	bash bench/gen/run.sh
	NODES=50000 bash bench/gen/run.sh
	bash bench/nodes/run.sh
	bash bench/sub/run.sh
	bash bench/check/run.sh

clean:
	rm -rf $(BUILD) build-router-*

# The LuCI pages: installs Chromium (large, so not part of deps) and runs
# their tests; the browser tests need LUCI_WWW, the LuCI client runtime.
.PHONY: test-luci
test-luci: build
	@bash tests/luci/install-browser.sh
	cd $(BUILD) && ctest --output-on-failure -R '^luci\.'
