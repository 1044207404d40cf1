import asyncio as asyncio
from typing import Any

from halvora.message.redis.msgstore import RedisMessageQueue as RedisMessageQueue

class MessageReceiver:
    queue: RedisMessageQueue
    callback: Any
    retry_interval: int
    def __init__(self, queue: RedisMessageQueue, callback: any, retry_interval: int = 30): ...
    async def run(self): ...
