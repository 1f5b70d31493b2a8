# The two commands a newcomer needs: `make run` and `make test`.
# Each build's settings are a preset of CMakePresets.json, built in build/<preset>.
JOBS ?= $(shell nproc)
LINUX_BUILD   := build/linux
WINDOWS_BUILD := build/windows

.PHONY: all bootstrap linux windows run test test-linux test-windows package clean

all: linux windows

bootstrap:
	@./scripts/bootstrap

.PRECIOUS: build/%/build.ninja
build/%/build.ninja: | bootstrap
	cmake --preset $*

linux: bootstrap $(LINUX_BUILD)/build.ninja
	cmake --build $(LINUX_BUILD) -j $(JOBS)

windows: bootstrap $(WINDOWS_BUILD)/build.ninja
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

run: bootstrap $(LINUX_BUILD)/build.ninja
	cmake --build $(LINUX_BUILD) -j $(JOBS) --target brellan-agent
	./$(LINUX_BUILD)/brellan-agent

test-linux: linux
	cd $(LINUX_BUILD) && ctest --output-on-failure -j $(JOBS)

test-windows: windows
	cd $(WINDOWS_BUILD) && ctest --output-on-failure -j $(JOBS)

test: test-linux test-windows test-asan test-tsan test-fuzz

# Release archives of both builds (CPack) and the Windows installer, gathered in build/packages
# with their SHA256SUMS. The Windows program (once, the same file in the ZIP and the MSI), the
# installer's custom actions, then the installer itself, are signed when a certificate is given
# (AGENT_SIGN_PKCS12 and AGENT_SIGN_PASSWORD in the environment, see packaging/sign); without
# one they are built unsigned, and it says so.
package: bootstrap $(LINUX_BUILD)/build.ninja $(WINDOWS_BUILD)/build.ninja
	cmake --build $(LINUX_BUILD) -j $(JOBS) --target brellan-agent
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target brellan-agent msi_release
	rm -rf build/packages $(LINUX_BUILD)/packages $(WINDOWS_BUILD)/packages
	cd $(LINUX_BUILD) && cpack
	cd $(WINDOWS_BUILD) && AGENT_PACKAGE_PROGRAM=$(CURDIR)/$(WINDOWS_BUILD)/release/brellan-agent.exe cpack
	mkdir -p build/packages
	cp $(LINUX_BUILD)/packages/*.tar.gz $(WINDOWS_BUILD)/packages/*.zip \
	  $(WINDOWS_BUILD)/release/*.msi build/packages/
	./packaging/checksums build/packages
	ls -l build/packages

# Benchmarks, not part of the tests: the microbenchmarks of a request's path, then the
# comparison with nginx and node_exporter (keep-alive, a new connection per request, HTTP/1.0,
# probes timed by bench/probe) and the scale run. bench/bootstrap installs what they need;
# BENCH_ARGS passes options to bench/compare.py. `make bench BENCH_ARGS=--help` (or -h), like
# `make bench-help`, only prints compare.py's options: nothing is installed, built or run.
BENCH_BUILD := build/bench
.PHONY: bench bench-help
ifneq ($(filter -h --help,$(BENCH_ARGS)),)
bench: bench-help
else
bench: bootstrap
	./bench/bootstrap
	cmake --preset bench
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target agent_bench probe
	$(BENCH_BUILD)/bench/agent_bench
	python3 bench/compare.py --probe $(BENCH_BUILD)/bench/probe --agent-bench $(BENCH_BUILD)/bench/agent_bench $(BENCH_ARGS)
endif

bench-help:
	@python3 bench/compare.py --help

# Checking builds. build/asan and build/tsan run the whole suite, unit and end-to-end, under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer; build/fuzz holds the
# libFuzzer programs (clang), which `make test` runs FUZZ_TEST_SECONDS each and `make fuzz`
# FUZZ_SECONDS each (scripts/fuzz). `make stress` runs the long end-to-end runs (slowhttptest).
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan
FUZZ_BUILD := build/fuzz
FUZZERS := config_fuzz routing_fuzz connection_fuzz
FUZZ_TEST_SECONDS ?= 20
FUZZ_SECONDS ?= 600
.PHONY: test-asan test-tsan fuzzers test-fuzz fuzz stress

test-asan: bootstrap $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

test-tsan: bootstrap $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS)

fuzzers: bootstrap $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZERS)

test-fuzz: fuzzers
	./scripts/fuzz $(FUZZ_TEST_SECONDS) $(FUZZERS)

fuzz: fuzzers
	./scripts/fuzz $(FUZZ_SECONDS) $(FUZZERS)

stress: bootstrap $(LINUX_BUILD)/build.ninja
	cmake --build $(LINUX_BUILD) -j $(JOBS) --target brellan-agent
	cd tests/e2e && AGENT_BINARY=$(CURDIR)/$(LINUX_BUILD)/brellan-agent \
	  AGENT_PLATFORM_TAG=linux/$$(dpkg --print-architecture) python3 -m unittest -v stress_clients

clean:
	rm -rf build
