from typing import Any, Optional

# length: 32 gives the whole digest as 32 lower-case hexadecimal digits, 16 the
# middle sixteen of them (digest bytes 4 to 11); any other length gives
# (False, None). isHex=False gives the whole 32-digit hexadecimal digest
# whatever the length (never raw bytes). text None gives (False, None).
def md5(text: Any, length: int = 32, isHex: bool = True) -> tuple[bool, Optional[str]]: ...
