"""The newsroom's own local certificate authority, for a site started
without a certificate of its own: a CA certificate for browsers and the app
to trust, and a server certificate for this machine's loopback names signed
by it. Both are made once and kept in the data folder."""

import datetime
import ipaddress
import os
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NAME = "Quorvane Newsroom local CA"
HOSTS = ("localhost",)
ADDRESSES = ("127.0.0.1", "::1")
# The longest lifetime browsers accept for a server certificate of a
# private CA is about this.
DAYS = 825


@dataclass
class LocalCA:
    folder: str
    ca_file: str       # the CA certificate (PEM): what a client trusts
    cert_file: str     # the server certificate (PEM)
    key_file: str      # the server's private key (PEM)


def _name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def _write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as stream:
        stream.write(data)


def local_ca(folder, name=NAME, hosts=HOSTS, addresses=ADDRESSES):
    """The CA and server certificate in `folder`, made there when missing;
    the server certificate names `hosts` and `addresses`."""
    os.makedirs(folder, exist_ok=True)
    ca = LocalCA(folder, os.path.join(folder, "ca.pem"), os.path.join(folder, "server.pem"),
                 os.path.join(folder, "server-key.pem"))
    if all(os.path.exists(path) for path in (ca.ca_file, ca.cert_file, ca.key_file)):
        return ca
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=DAYS)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    authority = (x509.CertificateBuilder()
                 .subject_name(_name(name)).issuer_name(_name(name))
                 .public_key(ca_key.public_key())
                 .serial_number(x509.random_serial_number())
                 .not_valid_before(start).not_valid_after(end)
                 .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                 .add_extension(x509.KeyUsage(False, False, False, False, False, True, True,
                                              False, False), critical=True)
                 .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                                critical=False)
                 .sign(ca_key, hashes.SHA256()))

    key = ec.generate_private_key(ec.SECP256R1())
    names = [x509.DNSName(host) for host in hosts] + [
        x509.IPAddress(ipaddress.ip_address(address)) for address in addresses]
    server = (x509.CertificateBuilder()
              .subject_name(_name(hosts[0] if hosts else addresses[0]))
              .issuer_name(authority.subject)
              .public_key(key.public_key())
              .serial_number(x509.random_serial_number())
              .not_valid_before(start).not_valid_after(end)
              .add_extension(x509.SubjectAlternativeName(names), critical=False)
              .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
              .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                             critical=False)
              .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                  ca_key.public_key()), critical=False)
              .sign(ca_key, hashes.SHA256()))

    pem = serialization.Encoding.PEM
    _write_private(ca.ca_file, authority.public_bytes(pem))
    _write_private(ca.cert_file, server.public_bytes(pem))
    _write_private(ca.key_file, key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))
    return ca
