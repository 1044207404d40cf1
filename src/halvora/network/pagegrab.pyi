from typing import Any, Optional

# newspaper ships no type information: Article (and so every attribute an
# HTMLContent inherits from it) is Any to a type checker.
from newspaper import Article  # type: ignore[import-untyped, import-not-found, unused-ignore]

class HTMLContent(Article):  # type: ignore[misc, unused-ignore]
    markdown: str | None
    # Fetches and parses the page: raises ValueError for a URL that is not
    # http(s), ConnectionError when the page cannot be fetched.
    def __init__(self, url: str, **kwargs: Any) -> None: ...
    @staticmethod
    def safe_html2md(html: str, pure_text: bool = False) -> str: ...
    def fetch_html(
        self, url: str, headers: Optional[dict[str, str]] = None, proxies: Optional[dict[str, str]] = None
    ) -> None: ...
