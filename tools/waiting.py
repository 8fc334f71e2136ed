"""One way for tests, tools and benchmarks to wait for something to happen."""

import time


def wait_until(condition, timeout=10.0, what="condition", step=None, interval=0.02):
    """Poll `condition` until it returns a true value and return that value.

    `step` runs between tries (for example to pump a Tk event loop). Raises
    AssertionError naming `what` when `timeout` seconds pass first.
    """
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")
        if step is not None:
            step()
        time.sleep(interval)
