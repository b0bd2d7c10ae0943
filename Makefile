# make test        provision what is missing, build everything, run every test
# make cpp-package-test
#                  install the engines as a C++ package into a fresh prefix
#                  and build and run examples/cpp against it, with
#                  find_package and with add_subdirectory
# make python-test-314, make python-test-315
#                  build the module and run the Python tests on CPython 3.14
#                  or 3.15 in a Debian sid chroot made and cached on first
#                  use (needs root)
# make python-test-checked
#                  the Python tests against a build that checks every table
#                  after every change, under ASan and UBSan
# make test-tsan   the thread and stress tests under ThreadSanitizer: a second
#                  free-threaded CPython built with it (cached beside the
#                  first), the module built with -fsanitize=thread; any report
#                  with a frame in the module fails (.ci/run runs it after
#                  make test; about 20 minutes on a fresh machine)
# make wheel       build the wheel and repair it to a manylinux tag, in dist/
# make wheels      the sdist and, from it, wheels for 3.13t, 3.14 and 3.15
#                  (the last two in the sid chroot), each repaired to a
#                  manylinux tag and smoke-tested in a fresh virtual
#                  environment of its interpreter, in dist/ (needs root)
# make fuzz        run each engine's fuzz harness for FUZZ_SECONDS seconds
#                  (default 180) and merge what it found into the corpus in
#                  tests/fuzz/corpus/ (clang, installed on first use)
# make bench       run the benchmarks, results in bench/results/
# make format-check
#                  fail, showing the difference, if a C or C++ file is not
#                  formatted as .clang-format says (clang-format 19)
# make format      format every C and C++ file in place
# make print-python
#                  path of the virtual environment's interpreter (the one
#                  with korvane installed)
#
# PYTHON=/path/to/python3.14t make test uses that interpreter instead of the
# free-threaded CPython 3.13 the project builds for itself.

.PHONY: test format-check format test-tsan cpp-test cpp-test-sanitized cpp-package-test python-test python-test-checked wheels python-test-314 python-test-315 install wheel fuzz bench print-python clean

test: format-check cpp-test cpp-test-sanitized cpp-package-test python-test python-test-checked wheels python-test-314 python-test-315

format-check:
	tools/format-check.sh

format:
	tools/format-check.sh --fix

cpp-test:
	tools/cpp-tests.sh cpp

cpp-test-sanitized:
	tools/cpp-tests.sh cpp-sanitized -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON

cpp-package-test:
	tools/cpp-package-test.sh

install:
	@py="$$(tools/venv.sh)" && \
	"$$py" -m pip install --quiet --no-build-isolation -C cmake.define.KORVANE_WERROR=ON \
		-C build-dir='build/python/{wheel_tag}' .

# pyright, one of the type checkers the tests run, needs Node.js.
python-test: install
	@tools/ensure-debian-packages.sh nodejs && \
	py="$$(tools/venv.sh)" && "$$py" -m pytest tests -q

# KORVANE_CHECK_CONSISTENCY=2 with AddressSanitizer and UBSan, built apart
# from the installed module (build/checked).
python-test-checked:
	tools/python-test-checked.sh

test-tsan:
	tools/tsan-tests.sh

wheels:
	tools/wheels.sh

wheel:
	tools/wheel.sh

python-test-314:
	tools/python-test-chroot.sh 3.14

python-test-315:
	tools/python-test-chroot.sh 3.15

fuzz:
	FUZZ_SECONDS="$(FUZZ_SECONDS)" FUZZ_ENGINES="$(FUZZ_ENGINES)" tools/fuzz.sh

bench:
	tools/bench.sh
	tools/bench-python.sh

print-python:
	@tools/venv.sh

clean:
	rm -rf build dist
