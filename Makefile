# The two entry points a newcomer needs: `make run` and `make test`.
# Both install missing Debian packages first (scripts/install-deps is a no-op when all are present).

JOBS ?= $(shell nproc)
# Without a graphical session there is no tray to show, so run headless.
HEADLESS := $(if $(or $(DISPLAY),$(WAYLAND_DISPLAY)),,-headless)

.PHONY: deps build test run bench clean

deps:
	@scripts/install-deps

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

test: build
	ctest --preset dev -j $(JOBS)

run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target quillmere-companion quillmere-standin
	scripts/run build/release $(HEADLESS) $(ARGS)

bench: deps
	bench/run

clean:
	rm -rf build
