from dataclasses import dataclass
from types import TracebackType
from typing import Any, Dict, List, Literal, Optional, Union, overload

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
    params: Dict[str, Any]
    cause: Optional[Exception]
    def __init__(
        self,
        message: str,
        *,
        query: Optional[str] = None,
        backend: Optional[str] = None,
        params: Optional[Dict[str, Any]] = None,
        cause: Optional[Exception] = None,
    ) -> None: ...

class Worker:
    _SAFESEARCH: set[str]
    def __init__(self, *, proxy: Optional[str] = None, timeout: int = 10, verify: bool = True) -> None: ...
    @overload
    def search(
        self,
        query: str,
        *,
        max_results: int = 20,
        region: str = "wt-wt",
        safesearch: str = "moderate",
        timelimit: Optional[str] = None,
        as_dict: Literal[True] = True,
    ) -> List[Dict[str, str]]: ...
    @overload
    def search(
        self,
        query: str,
        *,
        max_results: int = 20,
        region: str = "wt-wt",
        safesearch: str = "moderate",
        timelimit: Optional[str] = None,
        as_dict: Literal[False],
    ) -> List[SearchResult]: ...
    @overload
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
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...
