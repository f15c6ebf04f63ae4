# `make test` and `make demo` set up everything on a fresh machine: a .venv with the
# package and its test extra installed, then the tests or the demo.
PYTHON ?= python3
VENV   := .venv
VPY    := $(VENV)/bin/python
DEV_PY ?= $(if $(wildcard /work/venv/bin/python),/work/venv/bin/python,$(VPY))

.PHONY: test demo install dev bench clean

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip

install: $(VPY)
	$(VPY) -m pip install -q ".[test]"

test: install
	cd tests && ../$(VPY) -m pytest -q -p no:cacheprovider .

demo: install
	$(VPY) examples/demo.py

# Development build: modules are built into build/dev and placed next to their
# packages under src/, so `PYTHONPATH=src python -m pytest tests` runs them.
dev:
	cmake -S . -B build/dev -G Ninja -DFT_INPLACE=ON -DPython_EXECUTABLE=$$($(DEV_PY) -c 'import sys; print(sys.executable)') >/dev/null
	cmake --build build/dev -j 8

bench: install
	for b in bench/*.py; do $(VPY) $$b || exit 1; done

clean:
	rm -rf build $(VENV)
	find src -name '*.so' -delete
