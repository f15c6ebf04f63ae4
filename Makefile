# `make test` and `make demo` set up everything on a fresh machine: a .venv with the
# package and its test extra installed, then the tests or the demo.
#
# The package is built without build isolation, against build tools installed once in
# the .venv, so scikit-build-core's build directory (build/<wheel tag>) stays valid
# between runs: a repeat run rebuilds only the C++ that changed, and reinstalls only
# when a source changed at all.
PYTHON ?= python3
VENV   := .venv
VPY    := $(VENV)/bin/python
DEV_PY ?= $(VPY)
DEV_DIR ?= build/dev
# the build-system requirements of pyproject.toml, plus the tools CMake drives
BUILD_DEPS := "scikit-build-core>=0.10" "nanobind>=2.0" "cmake>=3.18" ninja
SOURCES := pyproject.toml CMakeLists.txt $(shell find src -name '*.cpp' -o -name '*.hpp' -o -name '*.py' -o -name '*.pyi' -o -name py.typed)

.PHONY: test demo install dev bench clean sanitize

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip

$(VENV)/.build-deps: | $(VPY)
	$(VPY) -m pip install -q $(BUILD_DEPS)
	touch $@

PIP_INSTALL = PATH="$(abspath $(VENV))/bin:$$PATH" $(VPY) -m pip install -q --no-build-isolation ".[test]"

$(VENV)/.installed: $(VENV)/.build-deps $(SOURCES)
	$(PIP_INSTALL)
	touch $@

# the package's dependencies, for tests against a development build: installed (with the
# package) once, not again when a source changes
$(VENV)/.deps: | $(VENV)/.build-deps
	$(if $(wildcard $(VENV)/.installed),,$(PIP_INSTALL))
	touch $@

install: $(VENV)/.installed

test: install
	cd tests && ../$(VPY) -m pytest -q -p no:cacheprovider .

demo: install
	$(VPY) examples/demo.py

# Development build: modules are built into build/dev and placed next to their
# packages under src/, so `PYTHONPATH=src python -m pytest tests` runs them.
# DEV_PY names the interpreter to build for (default: the .venv's, set up on demand with
# the package's dependencies, so that the tests can run against the in-place build);
# DEV_DIR the build directory (one per interpreter, as the modules' names carry its version).
dev: $(if $(filter $(VPY),$(DEV_PY)),$(VENV)/.deps)
	PATH="$(abspath $(dir $(DEV_PY))):$$PATH" cmake -S . -B $(DEV_DIR) -G Ninja -DFT_INPLACE=ON -DPython_EXECUTABLE=$$($(DEV_PY) -c 'import sys; print(sys.executable)') >/dev/null
	PATH="$(abspath $(dir $(DEV_PY))):$$PATH" cmake --build $(DEV_DIR) -j 8

# The test suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer, in a
# virtual environment and build directory of its own: any finding, also in a test that
# passes or while a module loads, ends the run with an error. pytest captures output at the
# host level only (--capture=sys), so that a report reaches the terminal before the stop;
# the interpreter allocates with malloc, so that a host object used after its release is
# found too.
SAN_VENV := .venv-sanitize
SAN_PY   := $(SAN_VENV)/bin/python
SAN_TESTS ?= .
SAN_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libubsan.so)

# The build tools live in that environment too, so that rebuilds reuse build/sanitize.
$(SAN_PY):
	$(PYTHON) -m venv $(SAN_VENV)
	$(SAN_PY) -m pip install -q --upgrade pip
	$(SAN_PY) -m pip install -q $(BUILD_DEPS)

sanitize: $(SAN_PY)
	PATH="$(abspath $(SAN_VENV))/bin:$$PATH" $(SAN_PY) -m pip install -q --no-build-isolation \
	  ".[test]" -C build-dir=build/sanitize \
	  -C cmake.build-type=Debug -C cmake.define.FT_SANITIZE=ON
	cd tests && LD_PRELOAD="$(SAN_RUNTIME)" PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ../$(SAN_PY) -m pytest -q -p no:cacheprovider --capture=sys $(SAN_TESTS)

# The benchmarks, with the peers they compare against (the bench extra: pyqubo); instances.py
# is their shared data, not a benchmark.
bench: install
	$(VPY) -m pip install -q pyqubo
	for b in bench/*.py; do [ $$b = bench/instances.py ] || $(VPY) $$b || exit 1; done

clean:
	rm -rf build $(VENV) $(SAN_VENV)
	find src -name '*.so' -delete
