# The README's commands and friends. Every target installs what is missing first.
FOLDER ?= .
ARGS ?=
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-asan test-tsan app bench bench-lan fuzz soak package format clean

deps:
	@./scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# Shares FOLDER (the current folder by default) until interrupted. Only the program (and its
# thumbnail helper) is built, so a fresh machine is sharing before the tests and the app have
# compiled. The folder goes
# first, as in the usage line, so an option left without its value in ARGS cannot take it.
# Ctrl-C is how this ends: make reports a command that a signal ended as "Interrupt", so the
# shell lets the program take the signal (it resets SIGINT itself) and calls its 130 success.
run: configure
	@cmake --build --preset $(PRESET) -j $(JOBS) --target pellorin
	@trap '' INT; ./build/$(PRESET)/cli/pellorin "$(FOLDER)" $(ARGS); status=$$?; \
	  if [ $$status -eq 130 ]; then exit 0; else exit $$status; fi

test: build
	ctest --preset $(PRESET)

test-asan:
	@$(MAKE) --no-print-directory test PRESET=asan

test-tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

app: build
	./build/$(PRESET)/app/pellorin-app

bench: build
	./bench/run

# The same side by side over a shaped link between two network namespaces; as root. Not in CI.
# LAN_PROFILES, LAN_ROUNDS, LAN_TESTS, LAN_PEER ... on the command line reach bench/lan/run.
bench-lan: build
	./bench/lan/run

# A minute of a few hundred mixed clients, then slow and idle connections; see core/tests/soak.
SOAK_ARGS ?= --seconds 60 --clients 300 --idle 300 --trickle 100
soak: build
	./build/$(PRESET)/core/tests/soak $(SOAK_ARGS)

fuzz: deps
	@./fuzz/run

# The Debian package, from a hardened Release build of its own (the package preset).
package: deps
	@cmake --preset package >/dev/null
	@cmake --build --preset package -j $(JOBS)
	cpack --preset package

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
