import os
from typing import Optional, Tuple, Union

from cryptography.hazmat.primitives.asymmetric.rsa import RSAPrivateKey, RSAPublicKey

class AsymmetricCryptoError(Exception): ...

class AsymmetricCrypto:
    VERSION: int
    ENC_ALG: str
    SIG_ALG: str
    @staticmethod
    def generate_keypair(
        *,
        key_size: int = 2048,
        private_password: Optional[bytes] = None,
        save_to: Optional[Union[str, os.PathLike[str]]] = None,
    ) -> Tuple[bytes, bytes]: ...
    @staticmethod
    def encrypt(plaintext: bytes, public_pem: bytes | RSAPublicKey, *, aad: Optional[bytes] = None) -> bytes: ...
    @staticmethod
    def decrypt(
        blob: bytes, private_pem: bytes | RSAPrivateKey, *, private_password: Optional[bytes] = None
    ) -> bytes: ...
    @staticmethod
    def sign(
        data: bytes, private_pem: bytes | RSAPrivateKey, *, private_password: Optional[bytes] = None
    ) -> bytes: ...
    @staticmethod
    def verify(data: bytes, signature_blob: bytes, public_pem: bytes | RSAPublicKey) -> bool: ...

def _demo(*, password: bytes = b"demo-password") -> None: ...
