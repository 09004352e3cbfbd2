# Set-up and everyday commands.  Every target builds what it needs from the project's own files.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip
STAMP  := $(VENV)/.deps-stamp

.PHONY: venv install demo test bench format format-check stubs clean

venv: $(STAMP)

# Build tools and the runtime/test/bench dependencies, reinstalled when pyproject.toml changes.
$(STAMP): pyproject.toml
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet "scikit-build-core>=0.10" "pybind11>=3.0" ninja cmake
	$(PIP) install --quiet $$($(PY) -c 'import tomllib;d=tomllib.load(open("pyproject.toml","rb"));print(" ".join(d["project"]["dependencies"]+d["project"]["optional-dependencies"]["test"]))')
	touch $(STAMP)

# No build isolation and a persistent build directory: a rebuild compiles only what changed.
install: venv
	CMAKE_BUILD_PARALLEL_LEVEL=$$(nproc) $(PIP) install --quiet --no-build-isolation --no-deps .

# The main job from the command line on the shipped sample table.
demo: install
	$(VENV)/bin/series-outlier-runner -df examples/data/sample_sensors.csv \
		-fc sensor_1 sensor_2 sensor_3 -tc sensor_1 -dt STATS -pt BATCH

test: install
	$(PY) -m pytest -q

bench: install
	$(PIP) install --quiet ".[bench]" --no-build-isolation
	$(PY) benchmarks/run.py

# C++ sources follow .clang-format, with the clang-format release pinned in pyproject.toml.
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.hpp' 2>/dev/null || find src -name '*.[ch]pp')

format: venv
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

format-check: venv
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

# Type stubs of the extension modules, written from the built modules' runtime signatures.
stubs: install
	$(PY) tools/stubgen.py src

clean:
	rm -rf build $(VENV)
