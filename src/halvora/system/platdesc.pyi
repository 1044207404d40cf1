from typing import Any, Dict

class OSInfo:
    @staticmethod
    def get_os_info() -> Dict[str, Any]: ...

def _demo() -> None: ...
