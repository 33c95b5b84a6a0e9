# make demo : set up, build, run the demo
# make test : set up, build, run every test (C++ via CTest, Python via pytest),
#             then again under AddressSanitizer + UBSan (make asan)
# make asan : the C++ and the Python tests against a build with AddressSanitizer + UBSan

MORVEK_VENV ?= $(CURDIR)/.venv
MORVEK_BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
JOBS ?= $(shell nproc)

PYTHON := $(MORVEK_VENV)/bin/python
CMAKE := $(MORVEK_VENV)/bin/cmake
CTEST := $(MORVEK_VENV)/bin/ctest
export MORVEK_VENV

.PHONY: all venv configure build build-tests demo test test-cpp test-python asan-build asan asan-cpp asan-python clean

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

# Nearly all of a fresh `make test` is compiling, the sanitized build the larger
# part; docs/build.md lists what keeps it short (unity groups, shared
# precompiled headers) and the figures on two cores.
# The C++ and the Python tests of a build run side by side: pytest keeps one
# core busy at most, and its waits (servers, subprocesses) leave room for CTest.
# --output-sync prints each one's output whole, when it ends. The phases run
# one after the other: each keeps both cores busy nearly throughout, and
# running the two builds at once (the release one niced) gained nothing on
# two cores (docs/build.md).
test: build-tests
	@$(MAKE) --no-print-directory -j 2 --output-sync=target test-cpp test-python
	@$(MAKE) --no-print-directory asan

test-cpp:
	@cd $(MORVEK_BUILD_DIR) && $(CTEST) --output-on-failure --timeout 300 -j $(JOBS)

test-python:
	@MORVEK_BUILD_DIR=$(abspath $(MORVEK_BUILD_DIR)) $(PYTHON) -m pytest -q tests

# At -Og: the sanitized units take about half the CPU time of -O1 or -O2
# (the Studio connection, one core each: 48 s at -Og, 101 s at -O1, 112 s
# at -O2), more than the faster sanitized tests would win back. What UBSan once
# reported there (a null service pointer in Boost.Asio's
# io_object_impl::get_service) was a mismatch of BOOST_ASIO_NO_DEPRECATED
# between Asio users, now set once by morvek-asio.
asan-build: venv
	@$(CMAKE) -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(MORVEK_VENV)/bin/ninja \
	  -DCMAKE_BUILD_TYPE=Release -DMORVEK_SANITIZE=ON -DPython_EXECUTABLE=$(PYTHON) \
	  -DCMAKE_CXX_FLAGS_RELEASE="-Og -DNDEBUG" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
	  -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir) > $(ASAN_BUILD_DIR).configure.log 2>&1 \
	  || { cat $(ASAN_BUILD_DIR).configure.log; exit 1; }
	@$(CMAKE) --build $(ASAN_BUILD_DIR) -j $(JOBS) --target morvek-tests

asan: asan-build
	@$(MAKE) --no-print-directory -j 2 --output-sync=target asan-cpp asan-python

# No leak check: LeakSanitizer's exit-time scan can deadlock in a child
# forked while another thread held the sanitizer allocator's lock.
asan-cpp:
	@cd $(ASAN_BUILD_DIR) && ASAN_OPTIONS=detect_leaks=0 $(CTEST) --output-on-failure --timeout 300 -j $(JOBS)

asan-python:
	@MORVEK_BUILD_DIR=$(abspath $(ASAN_BUILD_DIR)) MORVEK_SANITIZED=1 \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PYTHON) -m pytest -q tests

clean:
	rm -rf $(MORVEK_BUILD_DIR) $(ASAN_BUILD_DIR) *.configure.log
