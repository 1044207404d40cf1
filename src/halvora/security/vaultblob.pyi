from typing import Literal, Optional

class VaultBlob:
    MAGIC: bytes
    AAD: bytes
    def __init__(
        self,
        *,
        key: Optional[bytes] = None,
        password: Optional[str] = None,
        kdf: Literal["scrypt"] = "scrypt",
        scrypt_n: int = 16384,
        scrypt_r: int = 8,
        scrypt_p: int = 1,
        salt: Optional[bytes] = None,
    ) -> None: ...
    def _derive_key(self, salt: bytes) -> bytes: ...
    @staticmethod
    def is_encrypted(blob: bytes) -> bool: ...
    def encrypt(self, plaintext: bytes) -> bytes: ...
    def decrypt(self, blob: bytes) -> bytes: ...
