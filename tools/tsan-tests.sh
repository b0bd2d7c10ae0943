#!/usr/bin/env bash
# The ThreadSanitizer stage: the free-threaded CPython 3.13 built again with
# ThreadSanitizer (provision-python.sh tsan, cached beside the plain one), a
# virtual environment of it, the module built with -fsanitize=thread, and
# the tests that run threads against each other, under it.
#
# TSan writes every report to build/tsan/; reports that lie in the
# interpreter alone are suppressed by tools/tsan-suppressions.txt, each entry
# with its reason. Any report left fails the run: one with a frame in the
# module is a race of ours, and one without is a new interpreter report to be
# read and, if it really is the interpreter's, given an entry.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
logs="$root/build/tsan"
tests=(tests/test_threads.py tests/test_map_threads.py tests/test_set_threads.py tests/test_stress.py tests/test_fork.py)

# Building the interpreter and installing packages run the instrumented
# interpreter too; their reports are not what this stage looks at.
export TSAN_OPTIONS="report_bugs=0"
python="$("$here/provision-python.sh" tsan)"
# Only what building and these tests need, at the project's pins: the type
# checkers would take the instrumented interpreter many minutes to install.
mkdir -p "$root/build"
grep -E '^(pytest|hypothesis|scikit-build-core|cmake|ninja)==' "$root/requirements.txt" > "$root/build/tsan-requirements.txt"
venv_python="$(PYTHON="$python" REQUIREMENTS="$root/build/tsan-requirements.txt" "$here/venv.sh")"
"$venv_python" -m pip install --quiet --no-build-isolation \
    -C build-dir="$root/build/python-tsan/{wheel_tag}" \
    -C cmake.define.KORVANE_WERROR=ON -C cmake.define.KORVANE_SANITIZE_THREAD=ON "$root"

rm -rf "$logs"
mkdir -p "$logs"
export TSAN_OPTIONS="suppressions=$here/tsan-suppressions.txt log_path=$logs/report exitcode=0 halt_on_error=0 second_deadlock_stack=1"
# A module built without the sanitizer would pass here on nothing.
"$venv_python" -c 'import korvane._korvane as m, sys; sys.exit(0 if b"__tsan_" in open(m.__file__, "rb").read() else "korvane is not built with ThreadSanitizer")'
(cd "$root" && "$venv_python" -m pytest -q -p no:cacheprovider "${tests[@]}")

shopt -s nullglob
reports=("$logs"/report*)
if [[ ${#reports[@]} -eq 0 ]]; then
    echo "korvane: ThreadSanitizer: no reports" >&2
    exit 0
fi
ours=$(grep -l -E '(korvane[^ ]*\.so|/src/(python|key|common|elastic|funnel|map)/)' "${reports[@]}" || true)
total=$(cat "${reports[@]}" | grep -c '^WARNING: ThreadSanitizer' || true)
echo "korvane: ThreadSanitizer: $total unsuppressed reports in ${#reports[@]} files under $logs" >&2
if [[ -n "$ours" ]]; then
    echo "korvane: reports with frames in the module:" >&2
    for file in $ours; do cat "$file" >&2; done
else
    echo "korvane: none has a frame in the module; read them and suppress the interpreter's in tools/tsan-suppressions.txt" >&2
    head -n 80 "${reports[0]}" >&2
fi
exit 1
