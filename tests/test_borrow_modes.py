"""The two ways a collection's borrow flag runs: biased to the thread that
made it (reader stripes only once a second thread borrows), and, where the
kernel refuses the memory barrier that revoking a bias needs, the atomic
scheme from the first borrow on. The second is forced here with a seccomp
filter, as a container's profile would, and the thread tests run under it."""

import os
import subprocess
import sys
import threading

import pytest

import korvane

HERE = os.path.dirname(os.path.abspath(__file__))

# Installs a seccomp filter under which membarrier fails with EPERM, before
# korvane is imported. x86-64 and aarch64 syscall numbers.
REFUSE_MEMBARRIER = r"""
import ctypes, errno, platform, struct, sys
nr = {"x86_64": 324, "aarch64": 283}[platform.machine()]
def stmt(code, k): return struct.pack("HBBI", code, 0, 0, k)
def jump(code, k, jt, jf): return struct.pack("HBBI", code, jt, jf, k)
program = (stmt(0x20, 0)                       # ld [nr]
           + jump(0x15, nr, 0, 1)              # jeq membarrier
           + stmt(0x06, 0x00050000 | errno.EPERM)  # ret ERRNO(EPERM)
           + stmt(0x06, 0x7FFF0000))           # ret ALLOW
filters = ctypes.create_string_buffer(program)
class Fprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
fprog = Fprog(len(program) // 8, ctypes.cast(filters, ctypes.c_void_p))
libc = ctypes.CDLL(None, use_errno=True)
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) or libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog)):
    sys.exit("seccomp refused: " + errno.errorcode[ctypes.get_errno()])
libc.syscall.restype = ctypes.c_long
assert libc.syscall(nr, 0, 0, 0) == -1 and ctypes.get_errno() == errno.EPERM
"""

CLASS_NAMES = ("ElasticHashMap", "FunnelHashMap", "ElasticHashSet", "FunnelHashSet")
# sys.getsizeof is itself a borrow on this thread.
FRESH_SIZES = f"""
import sys, korvane
for name in {CLASS_NAMES!r}:
    print(sys.getsizeof(getattr(korvane, name)()))
"""


def run(script, *args):
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=600,
                          cwd=HERE)


def test_one_thread_allocates_no_reader_stripes(collection_class):
    c = collection_class()
    empty = sys.getsizeof(c)
    len(c)
    list(c)
    assert sys.getsizeof(c) == empty
    second = threading.Thread(target=len, args=(c,))
    second.start()
    second.join()
    assert sys.getsizeof(c) > empty


@pytest.mark.skipif(sys.platform != "linux", reason="seccomp is Linux's")
def test_refused_membarrier_gives_the_atomic_scheme_from_the_first_borrow():
    result = run(REFUSE_MEMBARRIER + FRESH_SIZES)
    if "seccomp refused" in result.stderr:
        pytest.skip(result.stderr.strip())
    assert result.returncode == 0, result.stderr
    refused = [int(line) for line in result.stdout.split()]
    biased = [sys.getsizeof(getattr(korvane, name)()) for name in CLASS_NAMES]
    # There, the first borrow (getsizeof's own) already made the stripes.
    assert len(refused) == 4 and all(r > b for r, b in zip(refused, biased))


@pytest.mark.skipif(sys.platform != "linux", reason="seccomp is Linux's")
def test_thread_tests_pass_with_membarrier_refused():
    tests = ["test_threads.py", "test_map_threads.py", "test_set_threads.py", "test_fork.py"]
    result = run(REFUSE_MEMBARRIER + "import pytest; sys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', *sys.argv[1:]]))",
                 *tests)
    if "seccomp refused" in result.stderr:
        pytest.skip(result.stderr.strip())
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert " passed" in result.stdout
