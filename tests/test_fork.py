"""fork() while a borrow is held: in the child, the borrows of threads that
did not come along count as released, and the forking thread's own stay
held until its operation ends."""

import os
import threading
import warnings

import pytest

from support import BORROWED, MUTABLY

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")


class Parking:
    """Collides with every other Parking key; equality runs `on_eq` when
    either side asks for it, then says 'different'."""

    def __init__(self, on_eq=None):
        self.on_eq = on_eq

    def __hash__(self):
        return 1

    def __eq__(self, other):
        action = self.on_eq or getattr(other, "on_eq", None)
        if action:
            action()
        return self is other


def is_map(collection):
    return hasattr(collection, "popitem") and hasattr(collection, "values")


def store(collection, key):
    if is_map(collection):
        collection[key] = "v"
    else:
        collection.add(key)


def usable(collection):
    """Reads and writes all succeed (raises otherwise)."""
    before = len(collection)
    assert len(list(iter(collection))) == before
    store(collection, "child")
    assert "child" in collection
    assert len(collection) == before + 1
    return True


def fork():
    with warnings.catch_warnings():
        # A fork of a process with threads: exactly what is tested here.
        warnings.simplefilter("ignore", DeprecationWarning)
        return os.fork()


def child_exits_with(check):
    """In the child: exit 0 when check() is true, 1 when false, 2 when it raised."""
    try:
        code = 0 if check() else 1
    except BaseException as error:  # reported through the exit code
        os.write(2, f"child: {error!r}\n".encode())
        code = 2
    os._exit(code)


def reap(pid):
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


OPERATIONS = {
    "read": lambda c, key: key in c,
    "write": store,
}


@pytest.mark.parametrize("made_by", ["forking thread", "parked thread"])
@pytest.mark.parametrize("borrow", list(OPERATIONS))
def test_a_borrow_of_another_thread_is_released_in_the_child(collection_class, made_by, borrow):
    parked = threading.Event()
    resume = threading.Event()
    made = {}

    def park():
        parked.set()
        resume.wait(30)

    def other_thread():
        if made_by == "parked thread":
            made["c"] = collection_class()
            store(made["c"], Parking())
        while "c" not in made:
            pass
        OPERATIONS[borrow](made["c"], Parking(park))

    if made_by == "forking thread":
        made["c"] = collection_class()
        store(made["c"], Parking())
    thread = threading.Thread(target=other_thread)
    thread.start()
    try:
        assert parked.wait(30)
        collection = made["c"]
        pid = fork()
        if pid == 0:
            child_exits_with(lambda: usable(collection))
        assert reap(pid) == 0
        # The parent's borrow is still held.
        with pytest.raises(RuntimeError, match=BORROWED):
            store(collection, "parent")
    finally:
        resume.set()
        thread.join()
    assert usable(collection)


@pytest.mark.parametrize("borrow", list(OPERATIONS))
def test_the_forking_threads_own_borrow_stays_held_in_the_child(collection_class, borrow):
    collection = collection_class()
    store(collection, Parking())
    forked = {}

    def fork_inside():
        forked["pid"] = pid = fork()
        if pid == 0:
            # Still inside the operation: its borrow is held here too, so
            # what conflicts with it is refused.
            try:
                if borrow == "write":
                    "inside" in collection
                else:
                    store(collection, "inside")
            except RuntimeError as error:
                forked["inside"] = (MUTABLY if borrow == "write" else BORROWED) in str(error)
            else:
                forked["inside"] = False

    OPERATIONS[borrow](collection, Parking(fork_inside))
    if forked["pid"] == 0:
        # The operation has ended in the child as well: its borrow is back.
        child_exits_with(lambda: forked["inside"] and usable(collection))
    assert reap(forked["pid"]) == 0
    assert usable(collection)
