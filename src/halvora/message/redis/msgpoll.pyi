import asyncio as asyncio
from typing import Any, Awaitable, Callable, NoReturn, Optional

from halvora.message.message import MessageModel
from halvora.message.redis.msgstore import RedisMessageQueue as RedisMessageQueue

class MessageReceiver:
    queue: RedisMessageQueue
    # Called with each message; what it returns is awaited. None: no handler.
    callback: Optional[Callable[[MessageModel], Awaitable[Any]]]
    retry_interval: int
    def __init__(
        self,
        queue: RedisMessageQueue,
        callback: Optional[Callable[[MessageModel], Awaitable[Any]]],
        retry_interval: int = 30,
    ) -> None: ...
    # Polls the queue for ever: it ends only by an error or by cancellation.
    async def run(self) -> NoReturn: ...
