"""Helpers of the download tests, under a name no other test folder uses."""

import hashlib


def sha256(data):
    return hashlib.sha256(data).hexdigest()
