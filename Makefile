# make demo : set up, build, run the demo
# make test : set up, build, run every test (C++ via CTest, Python via pytest),
#             then again under AddressSanitizer + UBSan (make asan)
# make asan : the Python tests against a build with AddressSanitizer + UBSan

MORVEK_VENV ?= $(CURDIR)/.venv
MORVEK_BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
JOBS ?= $(shell nproc)

PYTHON := $(MORVEK_VENV)/bin/python
CMAKE := $(MORVEK_VENV)/bin/cmake
CTEST := $(MORVEK_VENV)/bin/ctest
export MORVEK_VENV

.PHONY: all venv configure build build-tests demo test test-cpp test-python asan clean

all: build

venv:
	@bash scripts/setup.sh

configure: venv
	@$(CMAKE) -S . -B $(MORVEK_BUILD_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(MORVEK_VENV)/bin/ninja \
	  -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(PYTHON) \
	  -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir) > $(MORVEK_BUILD_DIR).configure.log 2>&1 \
	  || { cat $(MORVEK_BUILD_DIR).configure.log; exit 1; }

build: configure
	@$(CMAKE) --build $(MORVEK_BUILD_DIR) -j $(JOBS)

# The demo needs the module only, not the test programs.
demo: configure
	@$(CMAKE) --build $(MORVEK_BUILD_DIR) -j $(JOBS) --target morvek
	@MORVEK_BUILD_DIR=$(abspath $(MORVEK_BUILD_DIR)) $(PYTHON) examples/demo.py

# The test programs and the module only: the timing programs of bench/ are
# built by `make build`, not run by any test.
build-tests: configure
	@$(CMAKE) --build $(MORVEK_BUILD_DIR) -j $(JOBS) --target morvek-tests

test: build-tests
	@$(MAKE) --no-print-directory test-cpp test-python asan

test-cpp:
	@cd $(MORVEK_BUILD_DIR) && $(CTEST) --output-on-failure --timeout 300 -j $(JOBS)

test-python:
	@MORVEK_BUILD_DIR=$(abspath $(MORVEK_BUILD_DIR)) $(PYTHON) -m pytest -q tests

asan: venv
	@$(CMAKE) -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(MORVEK_VENV)/bin/ninja \
	  -DCMAKE_BUILD_TYPE=Release -DMORVEK_SANITIZE=ON -DPython_EXECUTABLE=$(PYTHON) \
	  -DCMAKE_CXX_FLAGS_RELEASE="-Og -DNDEBUG" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
	  -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir) > $(ASAN_BUILD_DIR).configure.log 2>&1 \
	  || { cat $(ASAN_BUILD_DIR).configure.log; exit 1; }
	@$(CMAKE) --build $(ASAN_BUILD_DIR) -j $(JOBS)
	@# No leak check: LeakSanitizer's exit-time scan can deadlock in a child
	@# forked while another thread held the sanitizer allocator's lock.
	@cd $(ASAN_BUILD_DIR) && ASAN_OPTIONS=detect_leaks=0 $(CTEST) --output-on-failure --timeout 300 -j $(JOBS)
	@MORVEK_BUILD_DIR=$(abspath $(ASAN_BUILD_DIR)) MORVEK_SANITIZED=1 \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PYTHON) -m pytest -q tests

clean:
	rm -rf $(MORVEK_BUILD_DIR) $(ASAN_BUILD_DIR) *.configure.log
