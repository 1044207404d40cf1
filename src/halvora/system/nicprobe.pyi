from typing import Any, Dict, List, Optional

class NetAdapterInfo:
    _info: List[Dict[str, Any]]
    def __init__(
        self,
        *,
        include_virtual: bool = False,
        include_loopback: bool = False,
        only_up: bool = True,
        require_ip: bool = False,
    ) -> None: ...
    def __str__(self) -> str: ...
    def get_data(self) -> List[Dict[str, Any]]: ...
    def _norm_mac(self, mac: Optional[str]) -> Optional[str]: ...
    def _mac_flags(self, mac: str) -> Dict[str, bool]: ...
    def _looks_virtual(self, name: str, desc: Optional[str] = None) -> bool: ...
    def _get_mac_addresses(
        self,
        *,
        include_virtual: bool = False,
        include_loopback: bool = False,
        only_up: bool = True,
        require_ip: bool = False,
    ) -> List[Dict[str, Any]]: ...
