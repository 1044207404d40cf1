from typing import Any

from newspaper import Article

class HTMLContent(Article):
    markdown: str | None
    def __init__(self, url: str, **kwargs: Any) -> None: ...
    @staticmethod
    def safe_html2md(html: str, pure_text: bool = False) -> str: ...
    def fetch_html(self, url: str, headers: dict = None, proxies: dict = None) -> None: ...
