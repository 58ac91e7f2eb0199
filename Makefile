# Entry points for developers and CI.  The real build is CMake (see
# CMakePresets.json); these targets only string its steps together.
#
#   make check                 what CI runs: the `ci` preset (Debug, ASan and
#                              UBSan, -Werror, fuzzers), every test
#   make check PRESET=dev      the same without -Werror and fuzzers
#   make demo [DEMO_ARGS=...]  release build, then the dumper on a sample
#   make install [PREFIX=...]  release build of the library and the clients,
#                              installed
#   make clean                 removes build/

SHELL := /bin/bash
.DEFAULT_GOAL := check

JOBS ?= $(shell nproc)
PRESET ?= ci
PREFIX ?= /usr/local
DEMO_ARGS ?= -f -h -t -r

RELEASE_DIR := build/release
DEMO_DIR := $(RELEASE_DIR)/demo
KEL_DUMP := $(RELEASE_DIR)/examples/kel-dump/kel-dump
CC_DEMO := clang

.PHONY: check deps configure-release demo install clean

deps:
	@bash scripts/install-deps.sh

check: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)
	ctest --preset $(PRESET) -j $(JOBS)

configure-release: deps
	cmake --preset release

demo: configure-release
	@if ! ninja -C $(RELEASE_DIR) -t query kel-dump >/dev/null 2>&1; then \
	  echo "demo: there is no kel-dump program yet (examples/kel-dump/)" >&2; exit 1; fi
	cmake --build --preset release -j $(JOBS) --target kel-dump
	@mkdir -p $(DEMO_DIR)
	$(CC_DEMO) -g -O1 -fcommon -c examples/sample/hello.c -o $(DEMO_DIR)/hello.o
	$(CC_DEMO) -fuse-ld=lld -o $(DEMO_DIR)/hello $(DEMO_DIR)/hello.o
	$(KEL_DUMP) $(DEMO_DIR)/hello.o $(DEMO_DIR)/hello
	$(KEL_DUMP) $(DEMO_ARGS) $(DEMO_DIR)/hello.o $(DEMO_DIR)/hello

install: configure-release
	cmake --build --preset release -j $(JOBS) --target kel kel_clients
	cmake --install $(RELEASE_DIR) --prefix "$(PREFIX)"

clean:
	rm -rf build
