"""Key pairs of the encryption tests, made once a session (an RSA key takes a
while to generate)."""
import pytest


@pytest.fixture(scope="session")
def pair():
    """(private PEM, public PEM) of an unencrypted RSA key pair."""
    from halvora.security.asymseal import AsymmetricCrypto

    return AsymmetricCrypto.generate_keypair()


@pytest.fixture(scope="session")
def other_pair():
    """A second key pair, for the wrong key."""
    from halvora.security.asymseal import AsymmetricCrypto

    return AsymmetricCrypto.generate_keypair()
