from typing import Any, Dict

from halvora.system.cpu import CPUInfo as CPUInfo
from halvora.system.mainboard import MainboardInfo as MainboardInfo
from halvora.system.nicprobe import NetAdapterInfo as NetAdapterInfo
from halvora.system.platdesc import OSInfo as OSInfo

class SystemInfo:
    _info: Dict[str, Any]
    def __init__(
        self,
        include_virtual: bool = False,
        include_loopback: bool = False,
        only_up: bool = True,
        require_ip: bool = False,
        prefer_non_laa: bool = True,
    ) -> None: ...
    def __str__(self) -> str: ...
    def get_data(self) -> Dict[str, Any]: ...
    def _generate_system_info(
        self,
        *,
        include_virtual: bool = False,
        include_loopback: bool = False,
        only_up: bool = True,
        require_ip: bool = False,
        prefer_non_laa: bool = True,
    ) -> Dict[str, Any]: ...

def _demo() -> None: ...
