# The two entry points a newcomer needs: `make run` and `make test`.
# Both install missing Debian packages first (scripts/install-deps is a no-op when all are present).

JOBS ?= $(shell nproc)
# Without a graphical session there is no tray to show, so run headless.
HEADLESS := $(if $(or $(DISPLAY),$(WAYLAND_DISPLAY)),,-headless)

.PHONY: deps build test run bench fuzz clean

deps:
	@scripts/install-deps

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

test: build
	ctest --preset dev -j $(JOBS)

run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target quillmere-companion
	./build/release/quillmere-companion $(HEADLESS) $(ARGS)

bench: deps
	bench/run

# Builds the fuzz targets with clang 16 and runs each for FUZZ_SECONDS, one after another.
FUZZ_SECONDS ?= 600
fuzz:
	@scripts/install-deps fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target json_fuzz multipart_fuzz http_fuzz
	tests/fuzz/run $(FUZZ_SECONDS) json_fuzz multipart_fuzz http_fuzz

clean:
	rm -rf build
