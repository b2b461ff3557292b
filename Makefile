# Two entry points: `make demo` (build, then a real session in the sandbox) and `make test`.
# Both install missing Debian packages first (scripts/bootstrap.sh).
JOBS ?= $(shell nproc)
BUILD := build
MAKEFLAGS += --no-print-directory

.PHONY: all bootstrap build test demo clean
all: build

bootstrap:
	@./scripts/bootstrap.sh

build: bootstrap
	@cmake --preset default >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

demo: build
	@./scripts/demo.sh

clean:
	rm -rf $(BUILD)
