import asyncio as asyncio
from typing import Any, Awaitable, Callable, NoReturn, Optional

from halvora.message.message import MessageModel
from halvora.message.redis.msgstore import RedisMessageQueue as RedisMessageQueue

class MessageReceiver:
    queue: RedisMessageQueue
    # Called with each message; what it returns is awaited. None: no handler.
    callback: Optional[Callable[[MessageModel], Awaitable[Any]]]
    retry_interval: int
    # Connection-family errors of the client are ridden out (with backoff) instead of ending run.
    reconnect: bool
    # Each queue call of run goes through asyncio.to_thread.
    in_thread: bool
    def __init__(
        self,
        queue: RedisMessageQueue,
        callback: Optional[Callable[[MessageModel], Awaitable[Any]]],
        retry_interval: int = 30,
        *,
        reconnect: bool = False,
        in_thread: bool = False,
    ) -> None: ...
    # Polls the queue for ever: it ends only by an error or by cancellation.
    async def run(self) -> NoReturn: ...
