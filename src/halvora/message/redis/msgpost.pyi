from typing import Any

from halvora.message.message import MessageModel as MessageModel
from halvora.message.redis.msgstore import RedisMessageQueue as RedisMessageQueue

class MessageSender:
    queue: RedisMessageQueue
    model_class: Any
    def __init__(self, queue: RedisMessageQueue, model_class=MessageModel): ...
    def send(self, text: str, priority: int = 0, **kwargs): ...
