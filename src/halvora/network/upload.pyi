import io
from pathlib import Path
from typing import Any, Dict, Iterable, Literal, Optional, Union, overload

def _guess_original_name(file: Any) -> str: ...
def _sanitize_filename(name: str) -> str: ...
def _open_readable(file: Any) -> io.BufferedReader: ...
def _normalize_exts(exts: Optional[Iterable[str]]) -> Optional[set[str]]: ...
@overload
def save_uploaded_file(
    file: Any,
    subdir: str = "uploads",
    filename_predix: str = "",
    *,
    allowed_exts: Optional[Iterable[str]] = None,
    min_size: Optional[int] = None,
    max_size: Optional[int] = None,
    hash_alg: Optional[str] = None,
    chunk_size: int = 1048576,
    return_info: Literal[False] = False,
) -> Path: ...
@overload
def save_uploaded_file(
    file: Any,
    subdir: str = "uploads",
    filename_predix: str = "",
    *,
    allowed_exts: Optional[Iterable[str]] = None,
    min_size: Optional[int] = None,
    max_size: Optional[int] = None,
    hash_alg: Optional[str] = None,
    chunk_size: int = 1048576,
    return_info: Literal[True],
) -> Dict[str, Any]: ...
@overload
def save_uploaded_file(
    file: Any,
    subdir: str = "uploads",
    filename_predix: str = "",
    *,
    allowed_exts: Optional[Iterable[str]] = None,
    min_size: Optional[int] = None,
    max_size: Optional[int] = None,
    hash_alg: Optional[str] = None,
    chunk_size: int = 1048576,
    return_info: bool = False,
) -> Union[Path, Dict[str, Any]]: ...
def _demo() -> int: ...
