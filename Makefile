# Two entry points: `make demo` (build, then a real session in the sandbox) and `make test`.
# Both install missing Debian packages first (scripts/bootstrap.sh).
JOBS ?= $(shell nproc)
BUILD := build
MAKEFLAGS += --no-print-directory

.PHONY: all bootstrap build test demo verify hash clean agreement
all: build

bootstrap:
	@./scripts/bootstrap.sh

build: bootstrap
	@cmake --preset default >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# Both engines call by call on other seeds or amounts: make agreement CALLS=1000000 SEED=7
CALLS ?= 100000
SEED ?= 20261220
agreement: build
	@TARVIK_AOT_CACHE=$(CURDIR)/$(BUILD)/aot-cache TARVIK_AGREEMENT_CALLS=$(CALLS) TARVIK_AGREEMENT_SEED=$(SEED) \
		$(BUILD)/tests/agreement/engine_agreement

demo: build
	@./scripts/demo.sh

# Rebuild the module from a clean copy of the tree and compare it with the checked-in hash;
# `make hash` records the hash (and the toolchain versions) after a meant change of the module.
verify: bootstrap
	@./scripts/verify.sh

hash: bootstrap
	@./scripts/verify.sh --update

clean:
	rm -rf $(BUILD)
