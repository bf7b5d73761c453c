# Set-up, build and checks. `make test`, `make check` and `make demo` do
# everything a fresh Debian 12 machine needs, installing packages with apt-get
# when missing.

PYTHON := /usr/bin/python3
VENV := .venv
VPY := $(VENV)/bin/python
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

APT_PACKAGES := g++ make meson ninja-build pkg-config python3-dev python3-venv \
  python3-pip python3-mesonpy python3-numpy python3-opencv python3-pytest \
  python3-hypothesis python3-dbg python3-tqdm python3-distributed \
  python3-pil python3-matplotlib python3-torchvision libopencv-dev clang libclang-rt-14-dev mypy python3-pyflakes \
  fonts-dejavu-core python3-fonttools

.PHONY: all deps install check test sanitize demo bench clean

all: install

# Installs the Debian packages that are not installed yet.
deps:
	@missing=$$(for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(VPY): | deps
	$(PYTHON) -m venv --system-site-packages $(VENV)

# Builds the extension with meson-python and installs it into the venv.
# flock: several checkouts' jobs may install at once into the same venv.
install: deps $(VPY)
	@mkdir -p build
	flock build/.install.lock $(VPY) -m pip install -q --no-build-isolation \
	  --no-deps --no-index --config-settings=builddir=build/pip .

# The fast tier, for the edit-and-test loop: the command's types and
# pyflakes, then every test but the slow ones (leak measurements under the
# release and debug interpreters, fuzzing, the soak). `make test` runs all.
check: install
	$(VPY) -m mypy --ignore-missing-imports --cache-dir build/mypy kelvorin_cli/
	$(VPY) -m pyflakes kelvorin_cli tests
	cd tests && ../$(VPY) -m pytest -q -p no:cacheprovider -m "not slow" .

# After the whole suite, the tests whose results depend on NumPy's floating-point
# kernels run again with its AVX-512 kernels disabled (where the machine has
# them), so that both kinds of kernel are exercised.
test: install
	cd tests && ../$(VPY) -m pytest -q -p no:cacheprovider .
	@features="$$($(VPY) tools/avx512_features.py)"; \
	if [ -z "$$features" ]; then \
	  echo "no AVX-512 on this machine: the run with NumPy's AVX-512 kernels disabled is skipped"; \
	else \
	  echo "again with NPY_DISABLE_CPU_FEATURES=\"$$features\""; \
	  cd tests && NPY_DISABLE_CPU_FEATURES="$$features" \
	    ../$(VPY) -m pytest -q -p no:cacheprovider -m float_kernels .; \
	fi
	$(MAKE) sanitize

# The whole suite again against an AddressSanitizer and UndefinedBehavior-
# Sanitizer build of the module, in build/asan/.
sanitize: deps
	tools/sanitize.sh

demo: install
	$(VPY) examples/demo.py

# Measures the module against plain Python, a C++ OpenCV floor and the
# command at several job counts, the input check on 20,000 entries, and
# the box rules (fit, parts, the masks rule's cost) and kelvorin_transforms per
# sample against torchvision's rotate; writes bench/results/.
bench: install
	$(VPY) bench/run.py
	$(VPY) bench/input_check.py
	$(VPY) bench/box_rules.py
	$(VPY) bench/transforms.py

clean:
	rm -rf build $(VENV)
