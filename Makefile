# The two commands a newcomer needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
LINUX_BUILD   := build/linux
WINDOWS_BUILD := build/windows
CMAKE_FLAGS   ?= -G Ninja -DCMAKE_BUILD_TYPE=Release

.PHONY: all bootstrap linux windows run test test-linux test-windows package clean

all: linux windows

bootstrap:
	@./scripts/bootstrap

$(LINUX_BUILD)/build.ninja: | bootstrap
	cmake -S . -B $(LINUX_BUILD) $(CMAKE_FLAGS)

$(WINDOWS_BUILD)/build.ninja: | bootstrap
	cmake -S . -B $(WINDOWS_BUILD) $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake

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

test: test-linux test-windows

# Release archives of both builds (CPack), gathered in build/packages.
package: bootstrap $(LINUX_BUILD)/build.ninja $(WINDOWS_BUILD)/build.ninja
	cmake --build $(LINUX_BUILD) -j $(JOBS) --target brellan-agent
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target brellan-agent
	rm -rf build/packages $(LINUX_BUILD)/packages $(WINDOWS_BUILD)/packages
	cd $(LINUX_BUILD) && cpack
	cd $(WINDOWS_BUILD) && cpack
	mkdir -p build/packages
	cp $(LINUX_BUILD)/packages/*.tar.gz $(WINDOWS_BUILD)/packages/*.zip build/packages/
	ls -l build/packages

# Benchmarks, not part of the tests: the microbenchmarks of a request's path, then the
# comparison with nginx and node_exporter and the scale run. bench/bootstrap installs what they
# need; BENCH_ARGS passes options to bench/compare.py (see its --help).
BENCH_BUILD := build/bench
.PHONY: bench
bench: bootstrap
	./bench/bootstrap
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_FLAGS) -DAGENT_BENCHMARKS=ON -DAGENT_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target agent_bench
	$(BENCH_BUILD)/bench/agent_bench
	python3 bench/compare.py $(BENCH_ARGS)

clean:
	rm -rf build
