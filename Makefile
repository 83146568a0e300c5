# Thin wrapper over CMake; the README's commands live here.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: deps build run test bench fuzz clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tovrask gen --links examples/links.txt

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	bash bench/gen/run.sh

clean:
	rm -rf $(BUILD)
