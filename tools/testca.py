"""A throw-away certificate authority for tests and local servers.

`make_ca(folder)` writes a CA certificate and a server certificate for
127.0.0.1, ::1 and localhost signed by it. Clients trust the CA through
SSL_CERT_FILE (OpenSSL, Python's ssl module, libcurl as built by Debian).
It is the newsroom's own local CA under another name, so the tests' servers
and the newsroom's are made the same way.
"""

import os
import sys

_REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if _REPO not in sys.path:
    sys.path.insert(0, _REPO)

from newsroom.localca import LocalCA as CA, local_ca  # noqa: E402,F401


def make_ca(folder, name="Quorvane test CA", hosts=("localhost",),
            addresses=("127.0.0.1", "::1")):
    """Create (or reuse) a CA and a server certificate in `folder`."""
    return local_ca(folder, name, tuple(hosts), tuple(addresses))
