from typing import Any, Dict, Optional

from halvora.system.gpu.inspector import GPUInfo as GPUInfo
from halvora.system.inspector import SystemInfo as SystemInfo

def generate_hardware_fingerprint(isGPU: bool = False, salt: Optional[str] = None) -> Dict[str, Any]: ...
def _demo() -> None: ...
