import time as time
from typing import Any, Optional, Self, Type as Type, Union

import redis as redis
from redis.cluster import RedisCluster

from halvora.message.message import MessageModel as MessageModel

# The clients a queue works with: Redis (also what a Sentinel's master_for
# returns) and RedisCluster; their replies must be decoded text.
_Client = Union[redis.Redis, RedisCluster]

class RedisMessageQueue:
    redis: _Client
    queue_key: str
    processing_key: str
    retry_key: str
    model_class: Type[MessageModel]
    # Whole seconds a popped message is leased for, or None (one receiver per key).
    lease: Optional[int]
    # "<queue_key>_leases" with a lease, else None.
    lease_key: Optional[str]
    def __init__(
        self,
        host: str = "localhost",
        port: int = 6379,
        db: int = 0,
        queue_key: str = "message_queue",
        model_class: Type[MessageModel] = ...,
        *,
        client: Optional[_Client] = None,
        lease: Optional[int] = None,
        **redis_options: Any,
    ) -> None: ...
    @classmethod
    def from_url(
        cls,
        url: str,
        queue_key: str = "message_queue",
        model_class: Type[MessageModel] = ...,
        *,
        lease: Optional[int] = None,
        **redis_options: Any,
    ) -> Self: ...
    def push(self, message: MessageModel) -> None: ...
    # None when no message is due.
    def pop(self) -> Optional[MessageModel]: ...
    def confirm(self, msg_id: str) -> None: ...
    def retry_failed(self, delay: int = 10) -> None: ...
