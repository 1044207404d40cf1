from typing import Any, Callable

from halvora.message.message import MessageModel as MessageModel
from halvora.message.redis.msgstore import RedisMessageQueue as RedisMessageQueue

class MessageSender:
    queue: RedisMessageQueue
    model_class: Callable[..., MessageModel]
    def __init__(self, queue: RedisMessageQueue, model_class: Callable[..., MessageModel] = ...) -> None: ...
    def send(self, text: str, priority: float = 0, **kwargs: Any) -> None: ...
