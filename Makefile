# The two entry points a newcomer needs: `make run` and `make test`.
# Both install missing Debian packages first (scripts/install-deps is a no-op when all are present).

JOBS ?= $(shell nproc)
# Without a graphical session there is no tray to show, so run headless.
HEADLESS := $(if $(or $(DISPLAY),$(WAYLAND_DISPLAY)),,-headless)

# Where `make install` puts the program; DESTDIR is honoured for staged installs.
PREFIX ?= /usr/local

.PHONY: deps build test test-plain check-format thread-safety check-threads run bench fuzz clean package install

deps:
	@scripts/install-deps

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

test: check-format build thread-safety
	ctest --preset dev -j $(JOBS)

# The same suite built without the sanitizers and without the thread-safety build: about half
# the time, for a second Debian release in CI (scripts/chroot-test).
test-plain: check-format deps
	cmake --preset plain >/dev/null
	cmake --build --preset plain -j $(JOBS)
	ctest --preset plain -j $(JOBS)

# Every C++ file as .clang-format lays it out (scripts/check-format --fix formats them).
check-format: deps
	scripts/check-format

# The lock rules written as annotations (GUARDED_BY, EXCLUDES, ACQUIRED_BEFORE), checked by
# clang's -Wthread-safety (16 on Debian 12, 19 on 13): compiles the program unoptimised,
# without the tests.
thread-safety:
	@scripts/install-deps thread-safety
	cmake --preset thread-safety >/dev/null
	cmake --build --preset thread-safety -j $(JOBS)

# The unit and integration tests under ThreadSanitizer. Every process they start writes its
# reports under build/tsan/reports, so a race in a companion or stand-in they ran fails too.
TSAN_REPORTS := build/tsan/reports
check-threads: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@TSAN_OPTIONS="log_path=$(abspath $(TSAN_REPORTS))/tsan suppressions=$(abspath tests/tsan.supp) second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  ctest --preset tsan -j $(JOBS); passed=$$?; \
	  if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then cat $(TSAN_REPORTS)/*; exit 1; fi; exit $$passed

run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target quillmere-companion quillmere-standin
	scripts/run build/release $(HEADLESS) $(ARGS)

bench: deps
	bench/run

# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS, one after another.
FUZZ_SECONDS ?= 600
fuzz:
	@scripts/install-deps fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target json_fuzz multipart_fuzz http_fuzz prober_fuzz state_fuzz
	tests/fuzz/run $(FUZZ_SECONDS) json_fuzz multipart_fuzz http_fuzz prober_fuzz state_fuzz

# The Debian package, from a release build of its own (build/package).
package: deps
	cmake --preset package >/dev/null
	cmake --build --preset package -j $(JOBS)
	cd build/package && cpack -G DEB

# The same build as the package's, configured for PREFIX.
install: deps
	cmake --preset package -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build --preset package -j $(JOBS)
	cmake --install build/package --strip

clean:
	rm -rf build
