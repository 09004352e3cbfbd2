# Set-up and everyday commands.  Every target builds what it needs from the project's own files.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip
# Build tools and the runtime dependencies: enough to build the package and run a job.
STAMP      := $(VENV)/.deps-stamp
# The `test` and `deep` extras (pytest, pytest-xdist, clang-format, tensorflow-cpu): only the
# tests need them.
TEST_STAMP := $(VENV)/.test-deps-stamp
# Every C++ source under a package is one extension module.
MODULE_COUNT = $(words $(shell find src/tessil_ts_libs src/mivo src/orlend_ts -name '*.cpp'))
DEMO_DIR := build/demo

# The requirement lists of pyproject.toml named in $(1): "dependencies" or an extra's name.
requirements = $$($(PY) -c 'import sys, tomllib; p = tomllib.load(open("pyproject.toml", "rb"))["project"]; print(" ".join(r for g in sys.argv[1:] for r in (p["dependencies"] if g == "dependencies" else p["optional-dependencies"][g])))' $(1))

.PHONY: venv test-deps install demo test bench format format-check stubs clean

venv: $(STAMP)

test-deps: $(TEST_STAMP)

# Reinstalled when pyproject.toml changes.
$(STAMP): pyproject.toml
	@echo "== Installing dependencies: creating $(VENV), the build tools and the runtime libraries (a few minutes the first time)"
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet "scikit-build-core>=0.10" "pybind11>=3.0" ninja cmake
	$(PIP) install --quiet $(call requirements,dependencies)
	touch $(STAMP)

$(TEST_STAMP): $(STAMP) pyproject.toml
	@echo "== Installing the test and deep extras (pytest, clang-format, tensorflow-cpu; a few minutes the first time)"
	$(PIP) install --quiet $(call requirements,test deep)
	touch $(TEST_STAMP)

# No build isolation and a persistent build directory: a rebuild compiles only what changed.
install: venv
	@echo "== Building $(MODULE_COUNT) extension modules (about 1.5 minutes on 8 cores the first time; then only what changed)"
	CMAKE_BUILD_PARALLEL_LEVEL=$$(nproc) $(PIP) install --quiet --no-build-isolation --no-deps .

# The main job from the command line on the shipped sample table, its result written as JSON,
# then a summary of that file (and a plot where matplotlib is installed).
demo: install
	@mkdir -p $(DEMO_DIR)
	$(VENV)/bin/series-outlier-runner -df examples/data/sample_sensors.csv \
		-fc sensor_1 sensor_2 sensor_3 -tc sensor_1 -dt STATS -pt BATCH \
		-output_df $(DEMO_DIR)/result.json
	$(PY) examples/summarize_result.py $(DEMO_DIR)/result.json \
		--data examples/data/sample_sensors.csv --column sensor_1 --plot $(DEMO_DIR)/result.png

# One worker a core; each child-interpreter sweep keeps its tests (which share its runs) in one.
# Tests that need free cores run afterwards, alone.
test: install test-deps
	$(PY) -m pytest -q -n auto --dist loadgroup -m "not idle_cores"
	$(PY) -m pytest -q -m idle_cores

bench: install
	$(PIP) install --quiet ".[bench]" --no-build-isolation
	$(PY) benchmarks/run.py

# C++ sources follow .clang-format, with the clang-format release pinned in pyproject.toml.
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.hpp' 2>/dev/null || find src -name '*.[ch]pp')

format: test-deps
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

format-check: test-deps
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

# Type stubs of the extension modules, written from the built modules' runtime signatures.
stubs: install
	$(PY) tools/stubgen.py src
	$(MAKE) install

clean:
	rm -rf build $(VENV)
