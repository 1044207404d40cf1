from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Union

@dataclass
class SearchResult:
    title: str
    href: str
    body: str
    @classmethod
    def from_raw(cls, d: Dict[str, Any]) -> SearchResult: ...

class DuckError(RuntimeError):
    message: str
    query: Optional[str]
    backend: Optional[str]
    params: dict
    cause: Optional[Exception]
    def __init__(
        self,
        message: str,
        *,
        query: str = None,
        backend: str = None,
        params: dict = None,
        cause: Exception = None,
    ) -> None: ...

class Worker:
    _SAFESEARCH: set[str]
    def __init__(self, *, proxy: Optional[str] = None, timeout: int = 10, verify: bool = True) -> None: ...
    def search(
        self,
        query: str,
        *,
        max_results: int = 20,
        region: str = "wt-wt",
        safesearch: str = "moderate",
        timelimit: Optional[str] = None,
        as_dict: bool = True,
    ) -> Union[List[SearchResult], List[Dict[str, str]]]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Worker: ...
    def __exit__(self, exc_type, exc, tb) -> None: ...
