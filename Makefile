# Two entry points: `make demo` (build, then a real session in the sandbox) and `make test`.
# Both install missing Debian packages first (scripts/bootstrap.sh).
JOBS ?= $(shell nproc)
BUILD := build
SANITIZED := build-asan
MAKEFLAGS += --no-print-directory

SEQUENCES ?= 10000
STEPS ?= 200
SEED ?= 1
CALLS ?= 100000
SECONDS ?= 60
RUNS ?=
MODULE_RUNS ?= $(RUNS)
TARGETS ?= all

.PHONY: all bootstrap build test test-sanitized demo verify hash interface clean soak agreement fuzz bench coverage
all: build

bootstrap:
	@./scripts/bootstrap.sh

build: bootstrap
	@cmake --preset default >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	@$(MAKE) test-sanitized

# The native tests again, built with AddressSanitizer and UBSan that stop at the first report
# (the fuzzer is sanitized in the main build already, the formatting is checked there; the engine
# agreement runs its full 100,000 random calls there too, and a sample of them here).
test-sanitized: bootstrap
	@cmake --preset asan >/dev/null
	@cmake --build $(SANITIZED) -j$(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 TARVIK_AGREEMENT_CALLS=5000 \
	  ctest --test-dir $(SANITIZED) --output-on-failure -j$(JOBS) -E '^(format|argument_fuzz_smoke)$$'

# Seeded call sequences against the reference model (long; `make test` runs a short pass on
# the interpreter), on the ahead-of-time engine unless ENGINE=interp.
ENGINE ?= aot
soak: build
	@TARVIK_AOT_CACHE=$(CURDIR)/$(BUILD)/aot-cache \
		$(BUILD)/tests/model/model_soak --sequences $(SEQUENCES) --steps $(STEPS) --seed $(SEED) --engine $(ENGINE)

# Both engines call by call on other seeds or amounts: make agreement CALLS=1000000 SEED=7
agreement: build
	@TARVIK_AOT_CACHE=$(CURDIR)/$(BUILD)/aot-cache TARVIK_AGREEMENT_CALLS=$(CALLS) TARVIK_AGREEMENT_SEED=$(SEED) \
		$(BUILD)/tests/agreement/engine_agreement

# Every fuzz target for SECONDS each (or RUNS inputs each, MODULE_RUNS for the module and engine
# targets), then a table of the figures; TARGETS=engine_diff (or module, arguments) picks some.
fuzz: build
	@./scripts/fuzz.sh $(SECONDS) "$(RUNS)" $(JOBS) "$(MODULE_RUNS)" "$(TARGETS)"

# Figures into docs/performance.md (a few minutes; run it on a quiet machine).
bench: build
	@./scripts/bench.sh $(BUILD)

demo: build
	@./scripts/demo.sh

# Source coverage of the module by the example scenarios, on its debug twin: the table here,
# the lcov tracefile and the HTML report under build/coverage/ (ENGINE=interp for the interpreter).
coverage: build
	@rm -rf $(BUILD)/coverage
	@TARVIK_AOT_CACHE=$(CURDIR)/$(BUILD)/aot-cache $(BUILD)/tarvik --engine $(ENGINE) coverage examples/scenarios/*.json \
		--lcov $(BUILD)/coverage/lcov.info --html $(BUILD)/coverage/html

# Rebuild the module from a clean copy of the tree and compare it with the checked-in hash;
# `make hash` records the hash (and the toolchain versions) after a meant change of the module.
verify: bootstrap
	@./scripts/verify.sh

hash: bootstrap
	@./scripts/verify.sh --update

# The interface file for callers (docs/interface.md), as the build writes it, into the tree:
# after a meant change of a layout, an export, an event, a message or the module's bytes.
interface: build
	@cp $(BUILD)/tarvik_substrate.interface.json tarvik_substrate.interface.json
	@echo "interface: wrote tarvik_substrate.interface.json"

clean:
	rm -rf $(BUILD) $(SANITIZED)
