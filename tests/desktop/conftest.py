"""Fixtures of the desktop tests; the helpers live in desktop_support so test modules can
import them by a name no other test folder uses."""

from desktop_support import (dialogs, newsroom, roster, screen_of_height,  # noqa: F401
                             screen_of_size, tk_root, xvfb)
from closing_support import authorised_display, authorised_screen  # noqa: F401
