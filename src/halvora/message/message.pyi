import json as json
import os as os
from typing import Any as Any, Optional as Optional, Union as Union

class MessageModel:
    text: str
    priority: Union[int, float, None]
    msg_id: str
    def __init__(
        self,
        /,
        *,
        text: str,
        priority: Union[int, float, None] = 0,
        msg_id: Optional[str] = None,
        **fields: Any,
    ) -> None: ...
    def model_dump(self) -> dict[str, Any]: ...
    def model_dump_json(self) -> str: ...
    @classmethod
    def model_validate_json(cls, json_data: Union[str, bytes, bytearray]) -> MessageModel: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]
    def __getattr__(self, name: str) -> Any: ...
