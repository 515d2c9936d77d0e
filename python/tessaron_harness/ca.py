"""A test certificate authority: a root CA made at test time, valid for a day,
whose certificate a client is told to trust (or not), and the server
certificates it issues (tessaron_dev.certificates makes both)."""
import pathlib

from tessaron_dev import certificates


class CertAuthority:
    """A root CA whose certificate the client is told to trust (or not)."""

    def __init__(self, directory, common_name="Fake CP Test Root"):
        self.directory = pathlib.Path(directory)
        self.key, self.cert = certificates.new_ca(common_name, days=1)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.cert_path = self.directory / f"{common_name.replace(' ', '_')}.pem"
        self.cert_path.write_bytes(certificates.cert_pem(self.cert))

    def issue(self, name, dns=("localhost",), ips=("127.0.0.1",)):
        """Writes a server certificate and key for the names; returns the PEM file (both inside)."""
        key, cert = certificates.issue_server(self.key, self.cert, name, days=1, dns=dns, ips=ips)
        path = self.directory / f"{name}.pem"
        path.write_bytes(certificates.cert_pem(cert) + certificates.key_pem(key))
        return path
