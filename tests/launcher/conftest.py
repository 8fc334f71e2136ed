"""Fixtures of the launcher tests; the helpers live in launcher_support so test modules can
import them by a name no other test folder uses."""

from launcher_support import built, fixture_machine, machine  # noqa: F401 (fixtures)
