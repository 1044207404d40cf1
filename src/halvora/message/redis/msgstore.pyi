import time as time
from typing import Type as Type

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
        model_class: Type[MessageModel] = MessageModel,
    ): ...
    def push(self, message: MessageModel): ...
    def pop(self) -> MessageModel: ...
    def confirm(self, msg_id: str): ...
    def retry_failed(self, delay: int = 10): ...
