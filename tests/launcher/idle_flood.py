"""A local process that floods a port with idle connections: it keeps about
`held` connections open that never send a byte, and opens new ones in bursts
without pause (connecting without waiting for each handshake, as a busy
client does), closing its oldest whenever it holds more. Prints "flooding"
once the first `held` are open, then runs until it is killed.

    python idle_flood.py PORT HELD
"""

import collections
import errno
import resource
import socket
import sys

BURST = 500


def main():
    port, held = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, held + BURST + 64)), hard))
    sockets = collections.deque()
    announced = False
    while True:
        for _ in range(BURST):
            s = socket.socket()
            s.setblocking(False)
            if s.connect_ex(("127.0.0.1", port)) in (0, errno.EINPROGRESS):
                sockets.append(s)
            else:
                s.close()  # the listen queue is full for a moment
        while len(sockets) > held:
            sockets.popleft().close()
        if not announced and len(sockets) == held:
            print("flooding", flush=True)
            announced = True


if __name__ == "__main__":
    main()
