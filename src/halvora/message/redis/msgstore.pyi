import time as time
from typing import Optional, Type as Type

import redis as redis

from halvora.message.message import MessageModel as MessageModel

class RedisMessageQueue:
    redis: redis.Redis
    queue_key: str
    processing_key: str
    retry_key: str
    model_class: Type[MessageModel]
    def __init__(
        self,
        host: str = "localhost",
        port: int = 6379,
        db: int = 0,
        queue_key: str = "message_queue",
        model_class: Type[MessageModel] = ...,
    ) -> None: ...
    def push(self, message: MessageModel) -> None: ...
    # None when no message is due.
    def pop(self) -> Optional[MessageModel]: ...
    def confirm(self, msg_id: str) -> None: ...
    def retry_failed(self, delay: int = 10) -> None: ...
