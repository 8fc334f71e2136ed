"""Fixtures of the launcher tests; the helpers live in launcher_support so test modules can
import them by a name no other test folder uses."""

from launcher_support import *  # noqa: F401,F403
